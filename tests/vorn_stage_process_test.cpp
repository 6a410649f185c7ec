// The stage command end to end in child processes over real working trees:
// each step is one vorn_probe process that opens the repository with the
// write token and runs the command under a command's execution context, as
// the command API and the checkpoint snapshot will, printing the events it
// sends; another reads back the staged anchor and the staged nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

// Runs the stage command in child processes and checks both what it prints and what it leaves on
// disk. The fixture creates a repository in a temporary tree; a test then writes or removes files
// there, stages, and usually starts another process to read the stored anchor and nodes. probe
// turns a child's stdout into an ordered event list and a map of values, so the checks are plain
// string comparisons. The children of one test share the tree and the global folder, which makes
// the order of its steps part of the test.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildEnd;
using test_support::ProcessOptions;
using test_support::run_process;

const std::string kStageProbe = QUORREL_VORN_PROBE_PATH;

struct StageOutcome {
  int exit_code = 0;
  std::vector<std::string> events;            // in the order sent, progress left out
  std::map<std::string, std::string> values;  // "result", "error", "anchor-staged", "node <path>", "args"
  // Stdout followed by stderr, shown when an assertion fails.
  std::string out;
};

class VornStageProcess : public ::testing::Test {
 protected:
  // Copies the parent's environment, then points VORN_GLOBAL_PATH into the temporary root before
  // any child starts, so the global state belongs to this test alone.
  VornStageProcess() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      const size_t eq = kv.find('=');
      // Splits at the first '=' only, so a value that holds one stays whole: A=b=c gives A and
      // b=c.
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["VORN_GLOBAL_PATH"] = (root_ / "global").string();
    opts_.env = std::move(env);
    opts_.timeout = 120s;
    stdfs::create_directories(tree_);
    auto created = run_process({kStageProbe, "repo-create", tree_.string(), "probe", "--offline"}, opts_);
    // ASSERT_* cannot be used in a constructor, so a failed creation is recorded here and the test
    // body still runs.
    EXPECT_EQ(created.exit_code, 0) << created.out << created.err;
  }

  // Sorts each stdout line by its first word. Event words keep the whole line in order, node lines
  // are keyed by path, progress is dropped, and any other word becomes a key whose later line
  // replaces an earlier one. A test that wants a failing child must pass its own expectation, as
  // the default is exit code 0.
  StageOutcome probe(std::vector<std::string> args, const ChildEnd& expect = ChildEnd::exits_with(0)) {
    args.insert(args.begin(), kStageProbe);
    auto r = run_process(args, opts_.expecting(expect));
    StageOutcome run;
    run.exit_code = r.exit_code;
    run.out = r.out + r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      const size_t space = line.find(' ');
      const std::string head = line.substr(0, space);
      // A line without a space is all head. The case needs its own branch because npos + 1 wraps
      // to 0, and substr(0) would repeat the whole line as rest.
      const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      if (head == "begin" || head == "counts" || head == "revision" || head == "file" || head == "ignored") {
        run.events.push_back(line);
      } else if (head == "node") {
        const size_t second = rest.find(' ');
        // "node a/x.txt 0x59" is stored as "node a/x.txt" with the value "0x59". The path ends at
        // the first space, so paths given to anchors must not contain one.
        run.values["node " + rest.substr(0, second)] = rest.substr(second + 1);
      } else if (head != "progress") {
        run.values[head] = rest;
      }
    }
    return run;
  }
  // Options and paths both follow the tree: {"--force", "nope.txt"} runs as stage, the tree,
  // --force, nope.txt.
  StageOutcome stage(std::vector<std::string> args, const ChildEnd& expect = ChildEnd::exits_with(0)) {
    args.insert(args.begin(), {"stage", tree_.string()});
    return probe(std::move(args), expect);
  }
  // Reads in a new process, so it can see only what the stage process stored, not what it held in
  // memory. An empty list still yields the anchor.
  StageOutcome anchors(std::vector<std::string> paths) {
    paths.insert(paths.begin(), {"stage-anchors", tree_.string()});
    return probe(std::move(paths));
  }
  void write(const std::string& path, const std::string& text) {
    stdfs::create_directories((tree_ / path).parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next child starts.
    std::ofstream(tree_ / path, std::ios::binary) << text;
  }
  std::string repository_id() {
    std::ifstream in(tree_ / ".vorn" / "id");
    std::string id;
    in >> id;
    return id;
  }

  test_support::TempDir root_;
  // Initialised from root_, which therefore has to be declared above it.
  stdfs::path tree_ = root_ / "tree";
  ProcessOptions opts_;
};

// Sorted, since the two Add events come from one directory listing.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(VornStageProcess, ANewDirectoryIsStagedWithItsEventsAndTheStagedAnchor) {
  write("a/x.txt", "x");
  write("a/y.bin", "y");
  // This file and the next must be passed over without an event, a count or a node.
  write("a/d~base", "merge base");
  write("a/f.blend.~vorntemp", "scratch");
  StageOutcome run = stage({"a"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const std::string hash = run.values["result"];
  ASSERT_EQ(hash.size(), 64u) << run.out;
  ASSERT_EQ(run.events.size(), 5u) << run.out;
  EXPECT_EQ(run.events[0], "begin 1");
  EXPECT_EQ(sorted({run.events[1], run.events[2]}), (std::vector<std::string>{"file A a/x.txt", "file A a/y.bin"}));
  // The new directory shows in the second place, the two files in the sixth and their sum, 3, in
  // the last.
  EXPECT_EQ(run.events[3], "counts 0,1,0,0,0,2,0,0,3");
  EXPECT_EQ(run.events[4].substr(0, 9), "revision ");
  // The revision line ends in the 64-character hash that the command also returns as its result.
  EXPECT_EQ(run.events[4].substr(run.events[4].size() - 64), hash);

  StageOutcome stored = anchors({"a/x.txt", "a/y.bin", "a/d~base", "a/f.blend.~vorntemp"});
  ASSERT_EQ(stored.exit_code, 0) << stored.out;
  EXPECT_EQ(stored.values["anchor-staged"], hash);
  EXPECT_EQ(stored.values["node a/x.txt"], "0x59");  // File, Staged and Dirty add
  EXPECT_EQ(stored.values["node a/d~base"], "none");
  EXPECT_EQ(stored.values["node a/f.blend.~vorntemp"], "none");

  // Nothing changed: no revision, the anchor stays.
  StageOutcome again = stage({"a"});
  ASSERT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(again.events, (std::vector<std::string>{"begin 1", "counts 0,0,0,0,0,0,0,0,0"}));
  EXPECT_EQ(again.values["result"], hash);
}

TEST_F(VornStageProcess, TheCheckpointCallStagesTheWholeTreeByItsAbsoluteRoot) {
  write("scene.blend", "scene");
  StageOutcome run = stage({"--checkpoint"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // No path is given, yet the file gets staged: with --checkpoint the probe passes the tree's
  // absolute root itself. A plain stage without paths does nothing, as the next test shows.
  EXPECT_EQ(run.values["args"], stdfs::absolute(tree_).string() + " case=0 scan=true");
  EXPECT_EQ(run.events[0], "begin 1");
  EXPECT_EQ(run.events[1], "file A scene.blend");
  EXPECT_EQ(run.events[2], "counts 0,0,0,0,0,1,0,0,1");
  EXPECT_EQ(anchors({}).values["anchor-staged"], run.values["result"]);
}

TEST_F(VornStageProcess, NoPathsStagesNothingAndWritesNoAnchor) {
  write("x.txt", "x");
  StageOutcome run = stage({});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // begin carries the number of paths, here 0; x.txt on disk is not picked up.
  EXPECT_EQ(run.events, (std::vector<std::string>{"begin 0", "counts 0,0,0,0,0,0,0,0,0"}));
  EXPECT_EQ(anchors({}).values["anchor-staged"], "none");
}

TEST_F(VornStageProcess, AMissingUntrackedPathFailsUnlessForced) {
  StageOutcome run = stage({"nope.txt"}, ChildEnd::fails());
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.values["error"].find("Invalid path nope.txt"), std::string::npos) << run.out;
  EXPECT_EQ(run.events, (std::vector<std::string>{"begin 1"}));  // no counts after a failure

  // Force turns the missing path into a successful run that stages nothing, so there is still no
  // anchor.
  StageOutcome forced = stage({"--force", "nope.txt"});
  ASSERT_EQ(forced.exit_code, 0) << forced.out;
  EXPECT_EQ(forced.events, (std::vector<std::string>{"begin 1", "counts 0,0,0,0,0,0,0,0,0"}));
  EXPECT_EQ(anchors({}).values["anchor-staged"], "none");
}

TEST_F(VornStageProcess, ATrackedFileDeletedOnDiskIsStagedAsADelete) {
  write("c/one.txt", "1");
  write("c/two.txt", "2");
  // Has to come before the removal: two.txt must be tracked first, or staging it would fail as a
  // missing untracked path.
  StageOutcome committed = probe({"commit-state", tree_.string()});
  ASSERT_EQ(committed.exit_code, 0) << committed.out;
  stdfs::remove(tree_ / "c" / "two.txt");
  StageOutcome run = stage({"c/two.txt"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  ASSERT_EQ(run.events.size(), 4u) << run.out;
  EXPECT_EQ(run.events[1], "file D c/two.txt");
  EXPECT_EQ(run.events[2], "counts 0,0,0,0,0,0,1,0,1");
  StageOutcome stored = anchors({"c/two.txt", "c/one.txt"});
  EXPECT_EQ(stored.values["anchor-staged"], run.values["result"]);
  // The bits 0x19 are the same as in an add's 0x59, with 0x80 in place of 0x40. The untouched file
  // below has just 0x1.
  EXPECT_EQ(stored.values["node c/two.txt"], "0x99");  // File, Staged and Dirty delete
  EXPECT_EQ(stored.values["node c/one.txt"], "0x1");
}

TEST_F(VornStageProcess, AnAddDeletedBeforeCommitIsDiscardedAndTheAnchorRemoved) {
  write("new.txt", "new");
  StageOutcome added = stage({"new.txt"});
  ASSERT_EQ(added.exit_code, 0) << added.out;
  // Proves that an anchor existed, without which the "none" at the end would show nothing about
  // its removal.
  ASSERT_EQ(anchors({}).values["anchor-staged"], added.values["result"]);
  stdfs::remove(tree_ / "new.txt");
  StageOutcome run = stage({"new.txt"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // The file was never committed, so there is no delete to report: the events match those of a run
  // that changed nothing, although the anchor goes away.
  EXPECT_EQ(run.events, (std::vector<std::string>{"begin 1", "counts 0,0,0,0,0,0,0,0,0"}));
  StageOutcome stored = anchors({"new.txt"});
  EXPECT_EQ(stored.values["anchor-staged"], "none");
  EXPECT_EQ(stored.values["node new.txt"], "none");
}

TEST_F(VornStageProcess, ADryRunReportsEverythingAndWritesNoAnchor) {
  write("z.txt", "z");
  StageOutcome run = stage({"--dry-run", "z.txt"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // As many events as a real run with one changed file sends; only the missing anchor tells the
  // two apart.
  EXPECT_EQ(run.events.size(), 4u) << run.out;
  EXPECT_EQ(run.events[2], "counts 0,0,0,0,0,1,0,0,1");
  EXPECT_EQ(anchors({}).values["anchor-staged"], "none");
}

TEST_F(VornStageProcess, APathInANestedRepositoryIsRefused) {
  write("sub/x.txt", "x");
  // An empty .vorn folder is enough to make sub count as a nested repository.
  stdfs::create_directories(tree_ / "sub" / ".vorn");
  StageOutcome run = stage({"sub/x.txt"}, ChildEnd::fails());
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(run.values["error"], "Failed to stage path sub/x.txt, path is a nested repository") << run.out;
  EXPECT_EQ(anchors({}).values["anchor-staged"], "none");
}

}  // namespace
