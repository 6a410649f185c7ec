// The library's command API in child processes, as the checkpoint store
// will drive it: vorn_probe's `cmd` runs one command through the API per
// process (create, stage, commit, history, info, sync, file write, flush,
// gc, verification) and prints each event and the result code; later processes
// see what earlier ones stored.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

// Every test drives one temporary working tree through a chain of probe processes and checks what
// they print and what they leave on disk. The fixture prepares the child environment, and its
// command helper turns the standard output of a run into lines, which the tests then look up by
// prefix. Nothing carries over between commands in memory: the repository under the tree and the
// global directory beside it are the shared state. Order therefore matters: create comes before
// stage, stage before commit, and hashes printed by one command become arguments of later ones.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ProcessOptions;
using test_support::run_process;

const std::string kCommandProbe = QUORREL_VORN_PROBE_PATH;

// `lines` holds standard output only, while `out` is standard output followed by standard error.
// Prefix lookups therefore never match error text, and checks for progress messages search `out`
// instead.
struct CommandOutcome {
  int exit_code = 0;
  std::vector<std::string> lines;
  std::string out;

  // The result stays text, so a negative code compares as "-1". If the probe died before printing
  // a code, this gives "none", which fails a comparison with "0" instead of passing by default.
  std::string code() const { return value("code "); }
  std::string flushed() const { return value("flushed "); }
  // The first matching line wins and the prefix is cut off: with "code 40" among the lines,
  // value("code ") gives "40".
  std::string value(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    return "none";
  }
  // Matches keep their prefix and the order in which they were printed; no match gives an empty
  // list. The trailing space in the callers' prefixes matters: "staged " does not pick up
  // "stage-begin 1" or "stage-counts ...".
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& l : lines)
      if (l.starts_with(prefix)) found.push_back(l);
    return found;
  }
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own temporary
// directory and no repository.
class VornCommandProcess : public ::testing::Test {
 protected:
  VornCommandProcess() {
    std::map<std::string, std::string> env;
    // The array ends with a null pointer. The child gets a full copy of this process's
    // environment, because the options take a complete map.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      // Splitting at the first '=' keeps values that contain one themselves: "A=b=c" becomes key
      // "A" with value "b=c". An entry without '=' is skipped.
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Set after the copy so that it replaces any inherited value. Keeping the global directory
    // under the test's own root stops tests from sharing state with each other or with the user's
    // own setup.
    env["VORN_GLOBAL_PATH"] = (root_ / "global").string();
    opts_.env = std::move(env);
    opts_.timeout = 120s;
    stdfs::create_directories(tree_);
  }

  // Puts the probe and its `cmd` mode in front of the arguments, so {"repository::gc", tree} runs
  // as probe, cmd, repository::gc, tree. The call returns after the child has finished, so the
  // next command sees its stored results.
  CommandOutcome cmd(std::vector<std::string> args) {
    args.insert(args.begin(), {kCommandProbe, "cmd"});
    auto r = run_process(args, opts_);
    CommandOutcome run;
    run.exit_code = r.exit_code;
    run.out = r.out + r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) run.lines.push_back(line);
    return run;
  }
  // `path` is relative to the tree. Parent directories are made first because a file stream does
  // not create them, and an existing file is replaced. The temporary stream closes at the end of
  // its statement, so the bytes are handed to the file system before the next child starts; binary
  // mode keeps them exactly as given.
  void write(const std::string& path, const std::string& text) {
    stdfs::create_directories((tree_ / path).parent_path());
    std::ofstream(tree_ / path, std::ios::binary) << text;
  }

  // Must stay declared before `tree_`, whose initializer uses it; members are initialized in
  // declaration order.
  test_support::TempDir root_;
  stdfs::path tree_ = root_ / "tree";
  ProcessOptions opts_;
};

TEST_F(VornCommandProcess, CreateStageCommitThenFlush) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto created = cmd({"repository::create", tree_.string(), "--offline", "--local", "id=" + id});
  ASSERT_EQ(created.code(), "0") << created.out;
  ASSERT_EQ(created.starting("created ").size(), 1u) << created.out;
  EXPECT_TRUE(created.starting("created ")[0].starts_with("created " + id)) << created.out;
  // The completion event is followed by the closing event, and nothing after.
  ASSERT_GE(created.lines.size(), 4u);
  // The size check above keeps this unsigned subtraction from wrapping. The space after the code
  // is where a message would follow, as in "complete 40 Nothing staged for commit"; success has an
  // empty one.
  EXPECT_EQ(created.lines[created.lines.size() - 4], "complete 0 ");
  EXPECT_EQ(created.lines[created.lines.size() - 3], "closed");
  EXPECT_EQ(created.flushed(), "0");

  write("scene/a.blend", "first version");
  write("notes.txt", "hello");
  auto staged = cmd({"file::stage", tree_.string(), "--offline", "--local", "scan", tree_.string()});
  ASSERT_EQ(staged.code(), "0") << staged.out;
  ASSERT_EQ(staged.flushed(), "0") << staged.out;
  EXPECT_EQ(staged.starting("stage-begin "), std::vector<std::string>{"stage-begin 1"}) << staged.out;
  ASSERT_EQ(staged.starting("staged ").size(), 1u) << staged.out;
  // Directories added: scene; files added: a.blend and notes.txt.
  EXPECT_EQ(staged.starting("stage-counts "), std::vector<std::string>{"stage-counts 0,1,0,0,0,2,0,0,3"}) << staged.out;

  auto first = cmd({"revision::commit", tree_.string(), "--offline", "--local", "message=first checkpoint"});
  ASSERT_EQ(first.code(), "0") << first.out;
  ASSERT_EQ(first.starting("committed ").size(), 1u) << first.out;
  EXPECT_TRUE(first.starting("committed ")[0].ends_with(" number=1")) << first.out;

  // Runs before anything new is staged, so the commit has nothing to record. It must stay between
  // the first commit and the next edit, and it must not use up a revision number: the commit after
  // it is still number 2.
  auto nothing = cmd({"revision::commit", tree_.string(), "--offline", "--local", "message=again"});
  EXPECT_EQ(nothing.code(), "40") << nothing.out;
  EXPECT_EQ(nothing.starting("complete 40 "), std::vector<std::string>{"complete 40 Nothing staged for commit"})
      << nothing.out;

  write("scene/a.blend", "second version");
  auto restaged = cmd({"file::stage", tree_.string(), "--offline", "--local", "scan", tree_.string()});
  ASSERT_EQ(restaged.code(), "0") << restaged.out;
  auto second = cmd({"revision::commit", tree_.string(), "--offline", "--local", "message=second"});
  ASSERT_EQ(second.code(), "0") << second.out;
  ASSERT_EQ(second.starting("committed ").size(), 1u) << second.out;
  EXPECT_TRUE(second.starting("committed ")[0].ends_with(" number=2")) << second.out;
  EXPECT_NE(second.starting("committed ")[0], first.starting("committed ")[0]);

  auto verified = cmd({"repository::verify_state", tree_.string(), "--offline", "--local", "heal"});
  EXPECT_EQ(verified.code(), "0") << verified.out;
  auto collected = cmd({"repository::gc", tree_.string(), "--offline", "--local"});
  EXPECT_EQ(collected.code(), "0") << collected.out;
  auto flushed = cmd({"repository::flush", "-"});
  EXPECT_EQ(flushed.code(), "0") << flushed.out;
}

// "committed <hash> number=N" -> "<hash>"
std::string committed_hash(const std::string& committed_line) {
  // The search begins after the 10 characters of "committed ", so it skips the space inside the
  // prefix. For "committed ab12 number=1" the next space is at 14, giving 4 characters, "ab12".
  // The line must carry the prefix; callers first assert that there is exactly one such line.
  const size_t start = std::string("committed ").size();
  return committed_line.substr(start, committed_line.find(' ', start) - start);
}

std::string read_tree_file(const stdfs::path& path) { return test_support::file_text(path); }

TEST_F(VornCommandProcess, HistoryInfoAndFileWriteReadWhatEarlierProcessesCommitted) {
  const std::vector<std::string> local = {"--offline", "--local"};
  auto run = [&](std::vector<std::string> args) {
    // The flags go after the command name and the repository path, so {"file::stage", tree,
    // "scan", tree} becomes file::stage tree --offline --local scan tree. The list needs at least
    // those two entries for the insert position to be valid.
    args.insert(args.begin() + 2, local.begin(), local.end());
    return cmd(std::move(args));
  };
  ASSERT_EQ(run({"repository::create", tree_.string()}).code(), "0");
  std::vector<std::string> hashes;
  // Leaves hashes[0] as the revision holding "first version" and hashes[1] as the one holding
  // "second version"; the checks below rely on that order.
  for (const std::string version : {"first version", "second version"}) {
    write("scene/a.blend", version);
    auto staged = run({"file::stage", tree_.string(), "scan", tree_.string()});
    ASSERT_EQ(staged.code(), "0") << staged.out;
    auto committed = run({"revision::commit", tree_.string(), "message=" + version});
    ASSERT_EQ(committed.code(), "0") << committed.out;
    ASSERT_EQ(committed.starting("committed ").size(), 1u) << committed.out;
    hashes.push_back(committed_hash(committed.starting("committed ")[0]));
  }

  auto history = run({"revision::history", tree_.string()});
  ASSERT_EQ(history.code(), "0") << history.out;
  // History runs from newest to oldest, which is also why length=1 below yields revision 2.
  EXPECT_EQ(history.starting("entry "),
            (std::vector<std::string>{"entry " + hashes[1] + " number=2", "entry " + hashes[0] + " number=1"}))
      << history.out;
  EXPECT_EQ(history.starting("metadata message").size(), 2u) << history.out;
  auto last = run({"revision::history", tree_.string(), "length=1"});
  EXPECT_EQ(last.starting("entry "), std::vector<std::string>{"entry " + hashes[1] + " number=2"}) << last.out;
  auto both = run({"revision::history", tree_.string(), "revision=HEAD", "branch=main"});
  EXPECT_EQ(both.code(), "-1") << both.out;
  EXPECT_EQ(both.starting("complete "),
            std::vector<std::string>{"complete -1 cannot specify both revision and branch in history options"})
      << both.out;

  auto info = run({"revision::info", tree_.string(), "delta"});
  ASSERT_EQ(info.code(), "0") << info.out;
  EXPECT_EQ(info.starting("info "), std::vector<std::string>{"info " + hashes[1] + " number=2"}) << info.out;
  // The edited file and the directory holding it.
  const auto deltas = info.starting("delta ");
  ASSERT_EQ(deltas.size(), 2u) << info.out;
  // The space after "scene" keeps this from matching the "scene/a.blend" line, so the check also
  // fixes the order: directory first, then the file in it.
  EXPECT_TRUE(deltas[0].starts_with("delta scene ")) << info.out;
  EXPECT_TRUE(deltas[1].starts_with("delta scene/a.blend ")) << info.out;

  auto file_info = run({"file::info", tree_.string(), (tree_ / "scene/a.blend").string()});
  ASSERT_EQ(file_info.code(), "0") << file_info.out;
  ASSERT_EQ(file_info.starting("file-info ").size(), 1u) << file_info.out;
  // "file-info scene/a.blend <address> untracked=0"
  std::istringstream fields(file_info.starting("file-info ")[0]);
  std::string tag, path, address, untracked;
  // Extraction splits on spaces, which works because the path has none. The address read here
  // feeds the exports by address below.
  fields >> tag >> path >> address >> untracked;
  EXPECT_EQ(path, "scene/a.blend");
  EXPECT_EQ(untracked, "untracked=0");

  // The first revision's file by path, the current content by address; both exports.
  const stdfs::path out = root_ / "out";
  stdfs::create_directories(out);
  auto old = run({"file::write", tree_.string(), "path=" + (tree_ / "scene/a.blend").string(), "revision=" + hashes[0],
                  "output=" + (out / "old.blend").string()});
  ASSERT_EQ(old.code(), "0") << old.out;
  EXPECT_EQ(old.starting("written "), std::vector<std::string>{"written " + (out / "old.blend").string()});
  EXPECT_EQ(read_tree_file(out / "old.blend"), "first version");
  auto current = run({"file::write", tree_.string(), "address=" + address, "output=" + (out / "new.blend").string()});
  ASSERT_EQ(current.code(), "0") << current.out;
  EXPECT_EQ(read_tree_file(out / "new.blend"), "second version");

  // Repeats the previous export. Its output file now exists, and without --force the command
  // refuses to replace it.
  auto taken = run({"file::write", tree_.string(), "address=" + address, "output=" + (out / "new.blend").string()});
  EXPECT_EQ(taken.code(), "4") << taken.out;
  EXPECT_EQ(taken.starting("complete "),
            std::vector<std::string>{"complete 4 invalid path: " + (out / "new.blend").string()})
      << taken.out;
  auto bad = run({"file::write", tree_.string(), "address=xyz", "output=" + (out / "x.blend").string()});
  EXPECT_EQ(bad.code(), "5") << bad.out;
  EXPECT_EQ(bad.starting("complete "), std::vector<std::string>{"complete 5 invalid address: xyz"}) << bad.out;
  EXPECT_FALSE(stdfs::exists(out / "x.blend"));
}

// Offline, one process per command: create, stage, commit, edit, sync back
// to the first revision, sync to the latest, write a file out.
TEST_F(VornCommandProcess, SyncRestoresTheFirstRevisionAndReturnsToTheLatest) {
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 2, {"--offline", "--local"});
    return cmd(std::move(args));
  };
  ASSERT_EQ(run({"repository::create", tree_.string()}).code(), "0");
  std::vector<std::string> hashes;
  for (const std::string version : {"first version", "second version"}) {
    write("scene/a.blend", version);
    // Exists only in the second revision, so going back must delete it and returning must create
    // it again.
    if (version == "second version") write("scene/b.blend", "added later");
    auto staged = run({"file::stage", tree_.string(), "scan", tree_.string()});
    ASSERT_EQ(staged.code(), "0") << staged.out;
    auto committed = run({"revision::commit", tree_.string(), "message=" + version});
    ASSERT_EQ(committed.code(), "0") << committed.out;
    ASSERT_EQ(committed.starting("committed ").size(), 1u) << committed.out;
    hashes.push_back(committed_hash(committed.starting("committed ")[0]));
  }

  auto back = run({"revision::sync", tree_.string(), "revision=" + hashes[0]});
  ASSERT_EQ(back.code(), "0") << back.out;
  EXPECT_EQ(back.flushed(), "0") << back.out;
  EXPECT_EQ(back.starting("sync-target "), std::vector<std::string>{"sync-target " + hashes[0] + " number=1"})
      << back.out;
  EXPECT_EQ(back.starting("synced "), std::vector<std::string>{"synced " + hashes[0] + " number=1"}) << back.out;
  EXPECT_EQ(read_tree_file(tree_ / "scene/a.blend"), "first version");
  EXPECT_FALSE(stdfs::exists(tree_ / "scene/b.blend"));
  // The next process finds the working copy at the first revision.
  auto at_first = run({"revision::info", tree_.string()});
  EXPECT_EQ(at_first.starting("info "), std::vector<std::string>{"info " + hashes[0] + " number=1"}) << at_first.out;

  // Without a revision the sync goes to the branch's latest, so reaching number 2 also shows that
  // the earlier sync back did not move the branch.
  auto latest = run({"revision::sync", tree_.string()});
  ASSERT_EQ(latest.code(), "0") << latest.out;
  EXPECT_EQ(latest.starting("synced "), std::vector<std::string>{"synced " + hashes[1] + " number=2"}) << latest.out;
  EXPECT_EQ(read_tree_file(tree_ / "scene/a.blend"), "second version");
  EXPECT_EQ(read_tree_file(tree_ / "scene/b.blend"), "added later");
  EXPECT_EQ(back.out.find("Prefetched"), std::string::npos) << "no prefetch unless the repository asks";

  // With the repository's sync setting on, the target's tree is fetched whole first.
  std::ofstream(tree_ / ".vorn" / "config.toml", std::ios::app) << "\n[sync]\nprefetch_tree = true\n";
  // The tree stands at the second revision here, so this sync has real work to do when it returns
  // to the first.
  auto prefetched = run({"revision::sync", tree_.string(), "revision=" + hashes[0]});
  ASSERT_EQ(prefetched.code(), "0") << prefetched.out;
  EXPECT_NE(prefetched.out.find("Prefetched 1 of 1 tree blocks"), std::string::npos) << prefetched.out;
  EXPECT_NE(prefetched.out.find("Prefetched 1 of 1 name tables"), std::string::npos) << prefetched.out;
  EXPECT_EQ(read_tree_file(tree_ / "scene/a.blend"), "first version");

  const stdfs::path out = root_ / "out.blend";
  auto written = run({"file::write", tree_.string(), "path=" + (tree_ / "scene/a.blend").string(),
                      "revision=" + hashes[0], "output=" + out.string()});
  ASSERT_EQ(written.code(), "0") << written.out;
  EXPECT_EQ(read_tree_file(out), "first version");

  // The refusal comes before a target is reported, hence no "sync-target" line.
  auto refused = run({"revision::sync", tree_.string(), "view=lighting.view", "reset"});
  EXPECT_EQ(refused.code(), "3") << refused.out;
  EXPECT_TRUE(refused.starting("sync-target ").empty()) << refused.out;
}

// A layer mounted at "lib": the commit command commits it after the main
// tree and records it in "layer.toml"; a layer-only commit follows; a sync
// brings a layer left behind up to its branch.
TEST_F(VornCommandProcess, LayersAreCommittedRecordedAndSynced) {
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 2, {"--offline", "--local"});
    return cmd(std::move(args));
  };
  ASSERT_EQ(run({"repository::create", tree_.string()}).code(), "0");
  const std::string zero(64, '0');
  // Written after the create and before the stage, so that the scan already treats "lib" as a
  // layer and stages it separately from the main tree.
  write(".vorn/layer.toml",
        "[[layers]]\ntarget_path = \"lib\"\nsource_path = \"\"\n"
        "repository = \"21212121212121212121212121212121\"\ncurrent = \"" +
            zero + "\"\nstaged = \"" + zero + "\"\n");
  write("main.txt", "main");
  write("lib/x.txt", "in lib");
  auto staged = run({"file::stage", tree_.string(), "scan", tree_.string()});
  ASSERT_EQ(staged.code(), "0") << staged.out;
  EXPECT_EQ(staged.starting("staged ").size(), 2u) << "the main tree and the layer: " << staged.out;

  auto both = run({"revision::commit", tree_.string(), "message=main", "layer-path=lib", "layer-message=lib only"});
  ASSERT_EQ(both.code(), "0") << both.out;
  const auto committed = both.starting("committed ");
  ASSERT_EQ(committed.size(), 2u) << both.out;
  EXPECT_TRUE(committed[0].ends_with(" number=1")) << both.out;
  EXPECT_TRUE(committed[1].ends_with(" number=1")) << "the layer's own first revision: " << both.out;
  const std::string main_revision = committed_hash(committed[0]);
  const std::string first_layer = committed_hash(committed[1]);
  std::string recorded = read_tree_file(tree_ / ".vorn" / "layer.toml");
  // The quotes make the search match a whole value in the file. The main tree's hash must not
  // appear, since only the layer's revisions are recorded here.
  EXPECT_NE(recorded.find("\"" + first_layer + "\""), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("\"" + zero + "\""), std::string::npos) << "nothing staged in the layer: " << recorded;
  EXPECT_EQ(recorded.find(main_revision), std::string::npos) << recorded;

  write("lib/x.txt", "in lib, changed");
  ASSERT_EQ(run({"file::stage", tree_.string(), "scan", tree_.string()}).code(), "0");
  auto alone = run({"revision::commit", tree_.string(), "layer=lib", "message=layer alone"});
  ASSERT_EQ(alone.code(), "0") << alone.out;
  ASSERT_EQ(alone.starting("committed ").size(), 1u) << alone.out;
  EXPECT_TRUE(alone.starting("committed ")[0].ends_with(" number=2")) << alone.out;
  const std::string second_layer = committed_hash(alone.starting("committed ")[0]);
  recorded = read_tree_file(tree_ / ".vorn" / "layer.toml");
  EXPECT_NE(recorded.find("\"" + second_layer + "\""), std::string::npos) << recorded;
  auto main_info = run({"revision::info", tree_.string()});
  EXPECT_EQ(main_info.starting("info "), std::vector<std::string>{"info " + main_revision + " number=1"})
      << "the main tree stays: " << main_info.out;

  // The layer left at its first revision: a sync brings it to its branch's
  // latest (forced, since the main tree already stands at its target).
  const size_t at = recorded.find(second_layer);
  write(".vorn/layer.toml", recorded.replace(at, second_layer.size(), first_layer));
  // The file goes back together with the record, so the layer matches its first revision and the
  // sync meets no local edit.
  write("lib/x.txt", "in lib");
  auto synced = run({"revision::sync", tree_.string(), "--force"});
  ASSERT_EQ(synced.code(), "0") << synced.out;
  EXPECT_NE(synced.out.find("Resolving layer revisions"), std::string::npos) << synced.out;
  EXPECT_EQ(read_tree_file(tree_ / "lib/x.txt"), "in lib, changed");
  EXPECT_NE(read_tree_file(tree_ / ".vorn" / "layer.toml").find("\"" + second_layer + "\""), std::string::npos);
}

// No create runs here. The failed commit must also not leave a `.vorn` directory behind.
TEST_F(VornCommandProcess, AFolderWithoutRepositoryIsNotFound) {
  auto missing = cmd({"revision::commit", tree_.string(), "--offline", "--local", "message=x"});
  EXPECT_EQ(missing.code(), "89") << missing.out;
  EXPECT_EQ(missing.starting("complete "),
            std::vector<std::string>{"complete 89 Repository not found: " + tree_.string()})
      << missing.out;
  EXPECT_FALSE(stdfs::exists(tree_ / ".vorn"));
}

}  // namespace
