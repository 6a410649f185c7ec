// The commit command end to end in child processes over real working trees:
// one vorn_probe process stages the tree, another opens the repository with
// the write token and commits under a command's execution context (as the
// command API and the checkpoint snapshot will), printing the events it
// sends; a third reads the anchors and the branch head back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

// POSIX leaves this declaration to the program; the fixture copies the parent's variables from it
// so that children still get settings such as PATH.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildEnd;
using test_support::ProcessOptions;
using test_support::run_process;

const std::string kCommitProbe = QUORREL_VORN_PROBE_PATH;

struct CommitOutcome {
  int exit_code = 0;
  std::vector<std::string> lines;
  // A word printed twice keeps only its last line, so tests that expect several "committed" lines
  // walk the lines vector instead. Looking up a word that was not printed yields an empty string.
  std::map<std::string, std::string> values;  // first word -> the rest of its last line
  // Standard output followed by standard error, for failure messages; only standard output is
  // parsed into lines and values.
  std::string out;
};

// Each test gets a fresh fixture, and with it its own temporary root, working tree and repository,
// so revision numbers start at 1 in every test.
class VornCommitProcess : public ::testing::Test {
 protected:
  // The environment must be complete before the first child starts, because repo-create already
  // runs under it. The check is an EXPECT since googletest's fatal assertions cannot be used in a
  // constructor.
  VornCommitProcess() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      const size_t eq = kv.find('=');
      // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives "A" and "b=c".
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Set after the copy so that a value inherited from the developer's shell cannot point the
    // child at another global directory.
    env["VORN_GLOBAL_PATH"] = (root_ / "global").string();
    env.erase("VORN_P4_CHANGELIST");
    opts_.env = std::move(env);
    opts_.timeout = 120s;
    stdfs::create_directories(tree_);
    auto created = run_process({kCommitProbe, "repo-create", tree_.string(), "probe", "--offline"}, opts_);
    EXPECT_EQ(created.exit_code, 0) << created.out << created.err;
  }

  // Runs one child to its end and parses what it printed. Callers that want a failing command must
  // say so through expect, since the default demands exit code 0.
  CommitOutcome probe(std::vector<std::string> args, const ChildEnd& expect = ChildEnd::exits_with(0)) {
    args.insert(args.begin(), kCommitProbe);
    auto r = run_process(args, opts_.expecting(expect));
    CommitOutcome run;
    run.exit_code = r.exit_code;
    run.out = r.out + r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      run.lines.push_back(line);
      const size_t space = line.find(' ');
      // "committed X number=1" is stored as "committed" -> "X number=1"; a line without a space
      // becomes a key with an empty value, since substr(0, npos) takes the whole line.
      run.values[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return run;
  }
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // bytes are written out before the next child process looks at the tree. Binary mode keeps them
  // exactly as given.
  void write(const std::string& path, const std::string& text) {
    stdfs::create_directories((tree_ / path).parent_path());
    std::ofstream(tree_ / path, std::ios::binary) << text;
  }
  CommitOutcome stage() { return probe({"stage", tree_.string(), "--checkpoint"}); }
  // The arguments follow the tree path: options first, then the message.
  CommitOutcome commit(std::vector<std::string> args, const ChildEnd& expect = ChildEnd::exits_with(0)) {
    args.insert(args.begin(), {"commit", tree_.string()});
    return probe(std::move(args), expect);
  }
  // Reads the state back in a new process, so a test sees what was stored and not what the
  // committing process held in memory. Without paths it serves to check the anchors and the head
  // alone.
  CommitOutcome anchors(std::vector<std::string> paths = {}) {
    paths.insert(paths.begin(), {"stage-anchors", tree_.string()});
    return probe(std::move(paths));
  }

  test_support::TempDir root_;
  // Initialised from root_, so it must stay declared after it.
  stdfs::path tree_ = root_ / "tree";
  ProcessOptions opts_;
};

// Follows one repository through a first commit, an empty commit, a dry run and a second commit;
// each step relies on the state the one before it left.
TEST_F(VornCommitProcess, AStagedTreeBecomesARevisionAndTheNextCommitBuildsOnIt) {
  write("scene.blend", "scene");
  write("tex/wood.png", "wood");
  ASSERT_EQ(stage().exit_code, 0);

  CommitOutcome first = commit({"--stats=1", "first snapshot"});
  ASSERT_EQ(first.exit_code, 0) << first.out;
  const std::string revision = first.values["result"];
  ASSERT_EQ(revision.size(), 64u) << first.out;
  EXPECT_EQ(first.values["commit-begin"], "");
  EXPECT_EQ(first.values["commit-count"], "2,2,2,2,0,2,0,9,9,1") << first.out;
  // A first revision has no parent, which is printed as 64 zeros, the same width as a revision id.
  EXPECT_EQ(first.values["committed"], revision + " number=1 parent=" + std::string(64, '0'));
  EXPECT_EQ(first.values["commit-stats"], "added=2 modified=0 deleted=0");

  CommitOutcome stored = anchors({"scene.blend", "tex/wood.png"});
  ASSERT_EQ(stored.exit_code, 0) << stored.out;
  EXPECT_EQ(stored.values["anchor-current"], revision);
  EXPECT_EQ(stored.values["head"], revision);
  EXPECT_EQ(stored.values["anchor-staged"], "none");
  // Counted on lines because values would fold repeated "node" lines into one entry.
  EXPECT_EQ(stored.lines.size(), 5u) << stored.out;
  EXPECT_EQ(stored.values["node"].substr(stored.values["node"].size() - 3), "0x1") << "committed: File alone";

  // The first commit cleared the staged anchor, so with no new stage in between this one must be
  // refused.
  CommitOutcome nothing = commit({"again"}, ChildEnd::fails());
  EXPECT_NE(nothing.exit_code, 0);
  EXPECT_EQ(nothing.values["error"], "Nothing staged for commit");
  EXPECT_EQ(nothing.values["code"], "40");

  // One modified and one deleted file go into the same stage, so the second commit has to carry
  // both kinds of change.
  write("scene.blend", "scene v2");
  stdfs::remove(tree_ / "tex" / "wood.png");
  ASSERT_EQ(stage().exit_code, 0);
  CommitOutcome dry = commit({"--dry-run", "dry"});
  ASSERT_EQ(dry.exit_code, 0) << dry.out;
  EXPECT_EQ(anchors().values["anchor-current"], revision) << "a dry run moves nothing";

  CommitOutcome second = commit({"second snapshot"});
  ASSERT_EQ(second.exit_code, 0) << second.out;
  // Still number 2 with the first revision as parent: the dry run used up no number and left the
  // staged changes in place for this commit.
  EXPECT_EQ(second.values["committed"], second.values["result"] + " number=2 parent=" + revision);
  CommitOutcome after = anchors({"tex/wood.png"});
  EXPECT_EQ(after.values["anchor-current"], second.values["result"]);
  EXPECT_EQ(after.values["head"], second.values["result"]);
  EXPECT_EQ(after.values["node"], "tex/wood.png none");
}

// Staging alone is not enough for a commit: the file must still be in the working tree when the
// commit runs.
TEST_F(VornCommitProcess, AStagedFileRemovedBeforeTheCommitFailsAndMovesNothing) {
  write("a.txt", "a");
  ASSERT_EQ(stage().exit_code, 0);
  stdfs::remove(tree_ / "a.txt");
  CommitOutcome failed = commit({"gone"}, ChildEnd::fails());
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_EQ(failed.values["error"], "file not found: a.txt");
  EXPECT_EQ(failed.values["code"], "82");
  CommitOutcome stored = anchors();
  const std::string head = stored.values["head"];
  // Either form counts as a branch without a revision.
  EXPECT_TRUE(head == "none" || head == std::string(64, '0')) << stored.out;
  // The staged anchor outlives the failed commit.
  EXPECT_NE(stored.values["anchor-staged"], "none");
}

// The outer repository gets one commit of its own first, so the two histories can be told apart
// afterwards: the linked one starts at number 1 while the outer one moves on to number 2.
TEST_F(VornCommitProcess, AStagedLinkIsCommittedInItsOwnRepositoryFirst) {
  write("scene.blend", "scene");
  ASSERT_EQ(stage().exit_code, 0);
  CommitOutcome first = commit({"first"});
  ASSERT_EQ(first.exit_code, 0) << first.out;

  // No command adds a link: the probe builds the linked repository's
  // working State from ext/ and stages a link node pinning it.
  write("ext/library.blend", "shared library");
  CommitOutcome linked = probe({"link-add", tree_.string(), "ext", std::string(32, '6')});
  ASSERT_EQ(linked.exit_code, 0) << linked.out;
  const std::string pin = linked.values["linked"];

  CommitOutcome second = commit({"with a library"});
  ASSERT_EQ(second.exit_code, 0) << second.out;
  // One commit command prints a "committed" line per repository, and their order is part of the
  // test: the linked repository comes first, then the outer one that refers to it.
  std::vector<std::string> committed;
  for (const auto& line : second.lines) {
    if (line.starts_with("committed ")) committed.push_back(line);
  }
  ASSERT_EQ(committed.size(), 2u) << second.out;
  EXPECT_NE(committed[0].find(" number=1 parent=" + std::string(64, '0')), std::string::npos)
      << "the linked repository's first revision: " << committed[0];
  EXPECT_EQ(committed[0].find(pin), std::string::npos) << "a new revision, not the staged working State";
  // The command's "result" names the outer revision, not the linked one.
  EXPECT_EQ(committed[1], "committed " + second.values["result"] + " number=2 parent=" + first.values["result"]);
  CommitOutcome stored = anchors();
  ASSERT_EQ(stored.exit_code, 0) << stored.out;
  EXPECT_EQ(stored.values["anchor-staged"], "none");
}

// Repeats the link setup, then edits only files under ext/, so that whatever the third commit does
// comes from inside the link.
TEST_F(VornCommitProcess, ChangesInsideALinkAreStagedIntoItAndCommittedThere) {
  write("scene.blend", "scene");
  ASSERT_EQ(stage().exit_code, 0);
  ASSERT_EQ(commit({"first"}).exit_code, 0);
  write("ext/library.blend", "shared library");
  CommitOutcome linked = probe({"link-add", tree_.string(), "ext", std::string(32, '6')});
  ASSERT_EQ(linked.exit_code, 0) << linked.out;
  CommitOutcome second = commit({"with a library"});
  ASSERT_EQ(second.exit_code, 0) << second.out;
  std::string linked_revision;
  for (const auto& line : second.lines) {
    // Takes the first "committed" line, the linked repository's: 10 skips "committed " and 64 is
    // the length of the id.
    if (line.starts_with("committed ") && linked_revision.empty()) linked_revision = line.substr(10, 64);
  }
  // An empty id would let the parent check further down match any parent.
  ASSERT_EQ(linked_revision.size(), 64u) << second.out;

  // The stage command walks through the link: the changed and the new file
  // go into the linked repository, whose next revision the commit makes.
  write("ext/library.blend", "shared library, second edition");
  write("ext/extra.png", "pixels");
  CommitOutcome staged = stage();
  ASSERT_EQ(staged.exit_code, 0) << staged.out;
  CommitOutcome third = commit({"library changed"});
  ASSERT_EQ(third.exit_code, 0) << third.out;
  std::vector<std::string> committed;
  for (const auto& line : third.lines) {
    if (line.starts_with("committed ")) committed.push_back(line);
  }
  ASSERT_EQ(committed.size(), 2u) << third.out;
  EXPECT_NE(committed[0].find(" number=2 parent=" + linked_revision), std::string::npos)
      << "the linked repository's second revision: " << committed[0];
  // The outer repository gains a revision too, although none of its own files changed.
  EXPECT_EQ(committed[1], "committed " + third.values["result"] + " number=3 parent=" + second.values["result"]);
  EXPECT_EQ(anchors().values["anchor-staged"], "none");
}

}  // namespace
