// History, revision info and the file commands (info, write, obliterate)
// end to end in child processes over a real working tree: vorn_probe
// creates the repository, stages and commits twice, then runs each command
// under a command's execution context with the write token (as the command
// API and the checkpoint store will), printing the events it sends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

// Runs a probe binary as one child process per command and checks what it prints. The fixture
// prepares the environment and creates a repository; write() changes the working tree, commit()
// turns that change into a revision and returns its hash, and probe() splits a child's stdout into
// lines that the assertions read. The test is one long sequence over a single repository: two
// commits, queries on them, an uncommitted edit, then obliteration. Later steps depend on the
// state earlier ones left, so their order matters.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildEnd;
using test_support::ProcessOptions;
using test_support::run_process;

const std::string kQueryProbe = QUORREL_VORN_PROBE_PATH;

struct QueryOutcome {
  int exit_code = 0;
  std::vector<std::string> lines;
  std::map<std::string, std::string> values;  // first word -> the rest of its last line
  std::string out;

  // The word must be followed by a space, so starting("entry") turns "entry abc number=2" into
  // "abc number=2" and skips a line that holds the bare word alone. Order of printing is kept,
  // which the history checks rely on.
  std::vector<std::string> starting(const std::string& word) const {
    std::vector<std::string> out_lines;
    for (const auto& l : lines)
      if (l.rfind(word + " ", 0) == 0) out_lines.push_back(l.substr(word.size() + 1));
    return out_lines;
  }
};

class VornQueryProcess : public ::testing::Test {
 protected:
  VornQueryProcess() {
    std::map<std::string, std::string> env;
    // The child starts from the test's own environment with a few entries changed. Splitting at
    // the first '=' keeps values that contain one: "A=b=c" becomes A with "b=c".
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Global state goes under this test's temporary root, and a changelist variable inherited from
    // the calling shell is dropped.
    env["VORN_GLOBAL_PATH"] = (root_ / "global").string();
    env.erase("VORN_P4_CHANGELIST");
    opts_.env = std::move(env);
    opts_.timeout = 120s;
    stdfs::create_directories(tree_);
    auto created = run_process({kQueryProbe, "repo-create", tree_.string(), "probe", "--offline"}, opts_);
    // A constructor cannot use ASSERT_*, which returns from the function, so a failed creation is
    // recorded here and the test body still runs.
    EXPECT_EQ(created.exit_code, 0) << created.out << created.err;
  }

  QueryOutcome probe(std::vector<std::string> args, const ChildEnd& expect = ChildEnd::exits_with(0)) {
    args.insert(args.begin(), kQueryProbe);
    auto r = run_process(args, opts_.expecting(expect));
    QueryOutcome run;
    run.exit_code = r.exit_code;
    // Failure messages get both streams, but only stdout is parsed below, so log text on stderr
    // cannot pass for an answer.
    run.out = r.out + r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      run.lines.push_back(line);
      const size_t space = line.find(' ');
      // A line without a space becomes a key with an empty value, because substr(0, npos) takes
      // the whole line.
      run.values[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return run;
  }
  void write(const std::string& path, const std::string& text) {
    stdfs::create_directories((tree_ / path).parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next child reads the tree. An existing file is replaced.
    std::ofstream(tree_ / path, std::ios::binary) << text;
  }
  std::string commit(const std::string& message) {
    auto staged = probe({"stage", tree_.string(), "--checkpoint"});
    EXPECT_EQ(staged.exit_code, 0) << staged.out;
    auto committed = probe({"commit", tree_.string(), message});
    EXPECT_EQ(committed.exit_code, 0) << committed.out;
    // Without a "result" line this yields an empty string, which the test's length checks catch
    // before the hash is used as an argument.
    return committed.values["result"];
  }

  test_support::TempDir root_;
  stdfs::path tree_ = root_ / "tree";
  ProcessOptions opts_;
};

TEST_F(VornQueryProcess, CheckpointsAreListedReportedWrittenAndPruned) {
  write("scene.blend", "scene v1");
  write("tex/wood.png", "wood");
  const std::string first = commit("first");
  write("scene.blend", "scene v2");
  const std::string second = commit("second");
  ASSERT_EQ(first.size(), 64u);
  ASSERT_EQ(second.size(), 64u);

  QueryOutcome listed = probe({"history", tree_.string(), "0"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  EXPECT_EQ(listed.values["code"], "0");
  EXPECT_EQ(listed.starting("history-begin").size(), 1u);
  // Newest comes first. An argument of 0 returns both revisions, while 1 below cuts the list to
  // the latest.
  EXPECT_EQ(listed.starting("entry"), (std::vector<std::string>{second + " number=2", first + " number=1"}));
  QueryOutcome latest = probe({"history", tree_.string(), "1"});
  EXPECT_EQ(latest.starting("entry"), (std::vector<std::string>{second + " number=2"}));

  QueryOutcome reported = probe({"revision-info", tree_.string(), second});
  ASSERT_EQ(reported.exit_code, 0) << reported.out;
  EXPECT_EQ(reported.values["info"], second + " number=2");
  EXPECT_NE(std::find(reported.lines.begin(), reported.lines.end(), "delta scene.blend action=0"), reported.lines.end())
      << reported.out;

  const stdfs::path out = root_ / "head.blend";
  // Both the tree and the latest revision hold "scene v2" by now, so reading back "scene v1"
  // proves that the revision argument was used.
  QueryOutcome written = probe({"file-write", tree_.string(), "scene.blend", out.string(), first});
  ASSERT_EQ(written.exit_code, 0) << written.out;
  EXPECT_EQ(written.values["written"], out.string());
  EXPECT_EQ(test_support::file_text(out), "scene v1");
  QueryOutcome refused =
      probe({"file-write", tree_.string(), "scene.blend", out.string(), "HEAD~x"}, ChildEnd::fails());
  EXPECT_EQ(refused.values["code"], "88");
  EXPECT_EQ(refused.values["error"], "revision not found: HEAD~x");

  // The new text is as long as the committed one (8 bytes), so size and local agree and only the
  // modified flag shows the edit. For tex, 4 is the length of "wood", its one file.
  write("scene.blend", "scene v3");
  QueryOutcome info = probe({"file-info", tree_.string(), "scene.blend", "tex", "new.txt"});
  ASSERT_EQ(info.exit_code, 0) << info.out;
  const auto answers = info.starting("file-info");
  EXPECT_NE(
      std::find(answers.begin(), answers.end(), "scene.blend file=1 modified=1 missing=0 untracked=0 size=8 local=8"),
      answers.end())
      << info.out;
  EXPECT_NE(std::find(answers.begin(), answers.end(), "tex file=0 modified=0 missing=0 untracked=0 size=4 local=4"),
            answers.end())
      << info.out;
  EXPECT_EQ(answers.size(), 2u) << "a path neither side holds is not reported";

  QueryOutcome pruned = probe({"obliterate", tree_.string(), "tex/wood.png"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.out;
  EXPECT_EQ(pruned.starting("obliterated").size(), 1u);
  EXPECT_FALSE(stdfs::exists(tree_ / "tex" / "wood.png"));
  QueryOutcome directory = probe({"obliterate", tree_.string(), "tex"}, ChildEnd::fails());
  EXPECT_EQ(directory.values["code"], "4");
  QueryOutcome gone = probe({"obliterate", tree_.string(), "nothing.txt"}, ChildEnd::fails());
  EXPECT_EQ(gone.values["code"], "82");
  // The first revision did contain this file, so the failure comes from the obliteration above and
  // this step has to follow it.
  QueryOutcome unreadable =
      probe({"file-write", tree_.string(), "tex/wood.png", (root_ / "wood").string(), first}, ChildEnd::fails());
  EXPECT_NE(unreadable.values["code"], "0") << "the obliterated content can no longer be written out";
}

}  // namespace
