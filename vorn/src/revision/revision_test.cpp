/*
 * Runs the revision commands through their blocking forms on a repository in a temporary folder
 * and checks the returned code, the reported events and the files on disk. A test writes files,
 * stages the tree, commits, and then queries or syncs what was committed, so later steps depend on
 * the revisions made by earlier ones. Each command gets its own event collector, which keeps the
 * counts of one call apart from the next. The last test needs no folder: it checks on an in-memory
 * context how the choice of repository for a commit depends on the global flags.
 */
#include "vorn/src/revision/revision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/test_context.h"
#include "vorn/src/file/file.h"
#include "vorn/src/repository/repository.h"

namespace {

namespace fs = std::filesystem;
namespace event = vorn_revision::event;
using vorn_revision::interface::VornArray;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

// Sorts the events of one command into lists by kind. The commit, history, info and sync lists
// share the form "<hash> <number>", so a string kept from a commit can be compared directly with
// what a later command reports.
struct RevisionEvents {
  std::mutex mu;
  std::vector<std::string> revisions;     // "<hash> <number>"
  std::vector<uint64_t> stage_counts;     // the total of each final count event
  std::vector<std::string> entries;       // history: "<hash> <number>"
  std::vector<std::string> infos;         // revision info: "<hash> <number>"
  std::vector<std::string> deltas;        // revision info: changed paths
  std::vector<std::string> metadata;      // metadata keys, in order
  std::vector<std::string> sync_targets;  // the target hash
  std::vector<std::string> synced;        // "<hash> <number>"
  int32_t completed_code = 0;
  std::string completed_message;

  // The returned function holds a pointer to this object, so the collector must outlive the
  // command it is passed to. Values are turned into strings of their own here, so the lists do not
  // depend on the event after the callback returns.
  vorn::call::Callback callback() {
    return [this](const event::VornEvent& e) {
      // Serializes the callbacks with each other. The tests read the lists without the lock, which
      // relies on the blocking call having returned first.
      std::lock_guard lock(mu);
      if (auto p = e.get_if<161>()) revisions.push_back(p->f2.to_string() + " " + std::to_string(p->f3));
      if (auto p = e.get_if<event::VornEventIndex::FileStageCounts>()) stage_counts.push_back(p->f8);
      if (auto p = e.get_if<167>()) entries.push_back(p->f0.to_string() + " " + std::to_string(p->f1));
      if (auto p = e.get_if<162>()) infos.push_back(p->f1.to_string() + " " + std::to_string(p->f2));
      if (auto p = e.get_if<163>()) deltas.push_back(p->f0.to_string());
      if (auto p = e.get_if<3>()) metadata.push_back(p->key.to_string());
      if (auto p = e.get_if<178>()) sync_targets.push_back(p->f6.to_string());
      if (auto p = e.get_if<181>()) synced.push_back(p->f1.to_string() + " " + std::to_string(p->f2));
      // A later completion overwrites an earlier one. Without one the code stays 0 and the message
      // empty, so a 0 here does not by itself show that the command completed; the tests check the
      // returned code as well.
      if (auto done = e.get_if<event::VornEventIndex::Complete>()) {
        completed_code = done->detail.code;
        completed_message = done->detail.message.to_string();
      }
    };
  }
};

// An empty list gives an empty array, which the sync cases use to mean that no root files are set.
VornArray<VornString> string_array(std::vector<std::string> items) {
  std::vector<VornString> out;
  for (auto& s : items) out.push_back(VornString::from_bytes(s));
  return VornArray<VornString>::from_vec(std::move(out));
}

class RevisionCommands : public ::testing::Test {
 protected:
  RevisionCommands() {
    fs::create_directories(tree_);
    // The ASSERT macros cannot be used in a constructor, so a failed creation is recorded as a
    // failure but the test body still runs. The members below are initialized before this body, so
    // the environment override is already in place here.
    EXPECT_EQ(vorn::repository::create_blocking(global(), {}, std::nullopt), 0);
  }
  // As the checkpoint store calls: the folder, local and offline.
  VornGlobalArgs global() const {
    // Built anew for each call, because the commands take their global arguments by value. A test
    // that needs another setting changes its own copy, as the view test does with the working
    // directory.
    VornGlobalArgs g;
    g.repository_path = VornString::from_path(tree_);
    g.local_only = true;
    g.offline = true;
    return g;
  }
  // Missing parent folders are created and an existing file is replaced. The stream is a temporary
  // that closes at the end of the statement, so the text is written out before the next command
  // reads the tree.
  void write(const std::string& path, const std::string& text) {
    fs::create_directories((tree_ / path).parent_path());
    std::ofstream(tree_ / path, std::ios::binary) << text;
  }
  // Passes the root of the tree as the one path, so a test need not name the files it wrote.
  int32_t stage(RevisionEvents& seen) {
    vorn::file::VornFileStageArgs args;
    args.paths = string_array({tree_.string()});
    args.scan = 2;  // any non-zero value
    return vorn::file::stage_blocking(global(), std::move(args), seen.callback());
  }
  // Must stay the first of these members: the two below build their paths from it, and members are
  // initialized in order of declaration. They are destroyed in reverse, so the override ends
  // before the folder object does. The "global" and "tree" paths are siblings, which keeps global
  // data out of the staged tree.
  test_support::TempDir root_;
  test_support::EnvOverride global_path_{"VORN_GLOBAL_PATH", (root_ / "global").string()};
  fs::path tree_ = root_ / "tree";
};

TEST_F(RevisionCommands, StageThenCommitMakesNumberedRevisions) {
  vorn_base::testing::LogCapture logs;
  // Lets messages of the lowest level through, since the counts at the end rely on the start and
  // finish messages being captured.
  vorn_base::log::set_filter(vorn_base::log::Level::Trace);
  write("scene/a.blend", "first");
  write("notes.txt", "hello");
  RevisionEvents staged;
  ASSERT_EQ(stage(staged), 0) << staged.completed_message;
  ASSERT_EQ(staged.stage_counts.size(), 1u);
  // Two files were written. The lower bound keeps the test independent of whether the folder
  // "scene" is counted too.
  EXPECT_GE(staged.stage_counts[0], 2u);

  vorn::revision::VornRevisionCommitArgs args;
  args.message = VornString::from_bytes("first checkpoint");
  RevisionEvents committed;
  ASSERT_EQ(vorn::revision::commit_blocking(global(), std::move(args), committed.callback()), 0)
      << committed.completed_message;
  ASSERT_EQ(committed.revisions.size(), 1u);
  // The space before the digit matters: "<hash> 11" ends with "1" but not with " 1".
  EXPECT_TRUE(committed.revisions[0].ends_with(" 1")) << committed.revisions[0];

  // Nothing staged since: the commit layer refuses with its kind's code.
  RevisionEvents again;
  EXPECT_EQ(vorn::revision::commit_blocking(global(), {}, again.callback()), 40);
  EXPECT_TRUE(again.revisions.empty());

  write("scene/a.blend", "second");
  RevisionEvents restaged;
  ASSERT_EQ(stage(restaged), 0) << restaged.completed_message;
  RevisionEvents second;
  ASSERT_EQ(vorn::revision::commit_blocking(global(), {}, second.callback()), 0) << second.completed_message;
  ASSERT_EQ(second.revisions.size(), 1u);
  // Number 2 also shows that the refused commit in between used up no number.
  EXPECT_TRUE(second.revisions[0].ends_with(" 2")) << second.revisions[0];

  // Every command let go of its repository before it completed, and logged its start and end.
  size_t started = 0;
  size_t finished = 0;
  for (const auto& r : logs.records()) {
    EXPECT_NE(r.message, "Repository has strong reference remaining after completion");
    if (r.target == "vorn::util" && r.message.starts_with("Executing command: vorn::")) ++started;
    if (r.target == "vorn::util" && r.message.starts_with("Finished command: vorn::")) ++finished;
  }
  // Two stages and three commits make five; the refused commit counts as well. The repository was
  // created in the fixture's constructor, before the capture began, and is not among them.
  EXPECT_EQ(started, 5u);
  EXPECT_EQ(finished, 5u);
}

TEST_F(RevisionCommands, AnInvalidLinkMessagePathFailsBeforeAnythingIsCommitted) {
  write("a.txt", "a");
  RevisionEvents staged;
  ASSERT_EQ(stage(staged), 0) << staged.completed_message;

  vorn::revision::VornRevisionCommitArgs bad;
  // The path climbs out of the repository with "..", which is refused with code 4. The counts
  // match here, one path and one message, so the refusal comes from the path and not from uneven
  // lists.
  bad.link_paths = string_array({"../outside"});
  bad.link_messages = string_array({"message"});
  RevisionEvents refused;
  EXPECT_EQ(vorn::revision::commit_blocking(global(), std::move(bad), refused.callback()), 4);
  EXPECT_TRUE(refused.revisions.empty());

  // Unequal counts are only a warning: the per-link messages are dropped.
  vorn::revision::VornRevisionCommitArgs uneven;
  uneven.link_paths = string_array({"a", "b"});
  uneven.link_messages = string_array({"only one"});
  RevisionEvents committed;
  EXPECT_EQ(vorn::revision::commit_blocking(global(), std::move(uneven), committed.callback()), 0)
      << committed.completed_message;
  ASSERT_EQ(committed.revisions.size(), 1u);
  // The files were staged once, before the refused commit. That this commit succeeds and gets
  // number 1 shows that the refusal left the staged state in place and wrote no revision.
  EXPECT_TRUE(committed.revisions[0].ends_with(" 1")) << committed.revisions[0];
}

TEST_F(RevisionCommands, HistoryAndInfoReportTheCommittedRevisions) {
  std::vector<std::string> committed;  // oldest first
  // Each round changes "scene/a.blend" and adds one new file, so a revision after the first holds
  // both a modified and an added path.
  for (const std::string text : {"one", "two", "three"}) {
    write("scene/a.blend", text);
    write(text + ".txt", text);
    RevisionEvents staged;
    ASSERT_EQ(stage(staged), 0) << staged.completed_message;
    vorn::revision::VornRevisionCommitArgs args;
    args.message = VornString::from_bytes(text);
    RevisionEvents seen;
    ASSERT_EQ(vorn::revision::commit_blocking(global(), std::move(args), seen.callback()), 0) << seen.completed_message;
    ASSERT_EQ(seen.revisions.size(), 1u);
    committed.push_back(seen.revisions[0]);
  }

  struct Case {
    std::string revision;
    std::string branch;
    uint32_t length;
    std::vector<std::string> entries;
  };
  // Takes the part before the space: "<hash> 1" gives "<hash>".
  const std::string first_hash = committed[0].substr(0, committed[0].find(' '));
  // Length 0 stands for 100, so all three revisions appear; length 2 drops the oldest. Starting at
  // the first revision leaves one entry, as nothing is older. The branch case with length 1 gives
  // the newest revision of "main".
  const Case cases[] = {
      {"", "", 0, {committed[2], committed[1], committed[0]}},
      {"", "", 2, {committed[2], committed[1]}},
      {first_hash, "", 0, {committed[0]}},
      {"", "main", 1, {committed[2]}},
  };
  for (const Case& c : cases) {
    vorn::revision::VornRevisionHistoryArgs args;
    args.revision = VornString::from_bytes(c.revision);
    args.branch = VornString::from_bytes(c.branch);
    args.length = c.length;
    RevisionEvents seen;
    EXPECT_EQ(vorn::revision::history_blocking(global(), std::move(args), seen.callback()), 0)
        << c.revision << c.branch << c.length << ": " << seen.completed_message;
    // Compares the order too, so it fails if the entries are not newest first.
    EXPECT_EQ(seen.entries, c.entries) << c.revision << c.branch << c.length;
    // Each entry is followed by its revision's metadata, the message among it.
    EXPECT_EQ(std::count(seen.metadata.begin(), seen.metadata.end(), "message"),
              static_cast<std::ptrdiff_t>(c.entries.size()));
  }

  // Revision info: the current revision by default, with its changed paths on request.
  RevisionEvents current;
  ASSERT_EQ(vorn::revision::info_blocking(global(), {}, current.callback()), 0) << current.completed_message;
  EXPECT_EQ(current.infos, std::vector<std::string>{committed[2]});
  EXPECT_TRUE(current.deltas.empty());
  EXPECT_NE(std::find(current.metadata.begin(), current.metadata.end(), "message"), current.metadata.end());

  vorn::revision::VornRevisionInfoArgs second;
  second.revision = VornString::from_bytes(committed[1].substr(0, committed[1].find(' ')));
  second.delta = 1;
  RevisionEvents delta;
  ASSERT_EQ(vorn::revision::info_blocking(global(), std::move(second), delta.callback()), 0) << delta.completed_message;
  EXPECT_EQ(delta.infos, std::vector<std::string>{committed[1]});
  // Sorted so that the test does not depend on the order of the events. The folder "scene" is
  // listed along with the changed file inside it, while "one.txt" is absent because the second
  // round did not touch it.
  std::sort(delta.deltas.begin(), delta.deltas.end());
  EXPECT_EQ(delta.deltas, (std::vector<std::string>{"scene", "scene/a.blend", "two.txt"}));

  vorn::revision::VornRevisionInfoArgs unknown;
  unknown.revision = VornString::from_bytes(std::string(64, 'e'));
  RevisionEvents missing;
  // A hash no revision has: the resolver's failure is the result.
  EXPECT_GT(vorn::revision::info_blocking(global(), std::move(unknown), missing.callback()), 0);
  EXPECT_FALSE(missing.completed_message.empty());
  EXPECT_TRUE(missing.infos.empty());
}

TEST_F(RevisionCommands, HistoryRefusesARevisionTogetherWithABranch) {
  write("a.txt", "a");
  RevisionEvents staged;
  ASSERT_EQ(stage(staged), 0) << staged.completed_message;
  RevisionEvents committed;
  // With a revision present and "main" usable as a branch, the refusal below cannot be blamed on
  // an empty history.
  ASSERT_EQ(vorn::revision::commit_blocking(global(), {}, committed.callback()), 0) << committed.completed_message;

  vorn::revision::VornRevisionHistoryArgs args;
  args.revision = VornString::from_bytes("HEAD");
  args.branch = VornString::from_bytes("main");
  RevisionEvents seen;
  EXPECT_EQ(vorn::revision::history_blocking(global(), std::move(args), seen.callback()), -1);
  // The completion event must carry the same code that the call returns.
  EXPECT_EQ(seen.completed_code, -1);
  EXPECT_NE(seen.completed_message.find("cannot specify both revision and branch in history options"),
            std::string::npos)
      << seen.completed_message;
  EXPECT_TRUE(seen.entries.empty());
}

// A file that cannot be opened reads as an empty string, so a missing file is checked with
// fs::exists instead.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RevisionCommands, SyncGoesToAnEarlierRevisionAndBackToTheLatest) {
  std::vector<std::string> committed;  // "<hash> <number>", oldest first
  for (const std::string text : {"first", "second"}) {
    write("scene/a.blend", text);
    // Exists in the second revision alone, so going back must delete it and going forward must
    // create it again.
    if (text == "second") write("extra.txt", "only in the second");
    RevisionEvents staged;
    ASSERT_EQ(stage(staged), 0) << staged.completed_message;
    RevisionEvents seen;
    ASSERT_EQ(vorn::revision::commit_blocking(global(), {}, seen.callback()), 0) << seen.completed_message;
    ASSERT_EQ(seen.revisions.size(), 1u);
    committed.push_back(seen.revisions[0]);
  }
  const std::string first_hash = committed[0].substr(0, committed[0].find(' '));

  vorn::revision::VornRevisionSyncArgs back;
  back.revision = VornString::from_bytes(first_hash);
  RevisionEvents restored;
  ASSERT_EQ(vorn::revision::sync_blocking(global(), std::move(back), restored.callback()), 0)
      << restored.completed_message;
  EXPECT_EQ(restored.sync_targets, std::vector<std::string>{first_hash});
  EXPECT_EQ(restored.synced, std::vector<std::string>{committed[0]});
  EXPECT_EQ(read_text(tree_ / "scene/a.blend"), "first");
  EXPECT_FALSE(fs::exists(tree_ / "extra.txt"));
  RevisionEvents at_first;
  // Info without a revision reports the current one, which shows that the sync moved the anchor as
  // well as the files.
  ASSERT_EQ(vorn::revision::info_blocking(global(), {}, at_first.callback()), 0);
  EXPECT_EQ(at_first.infos, std::vector<std::string>{committed[0]});

  // No revision: the branch's latest, here the local one.
  RevisionEvents latest;
  ASSERT_EQ(vorn::revision::sync_blocking(global(), {}, latest.callback()), 0) << latest.completed_message;
  // The current revision is the first at this point, yet the target is the second: syncing back
  // did not move the branch's latest.
  EXPECT_EQ(latest.synced, std::vector<std::string>{committed[1]});
  EXPECT_EQ(read_text(tree_ / "scene/a.blend"), "second");
  EXPECT_EQ(read_text(tree_ / "extra.txt"), "only in the second");
}

TEST_F(RevisionCommands, SyncRefusesAViewWithAResetOrADependencySet) {
  write("a.txt", "a");
  RevisionEvents staged;
  ASSERT_EQ(stage(staged), 0) << staged.completed_message;
  RevisionEvents committed;
  ASSERT_EQ(vorn::revision::commit_blocking(global(), {}, committed.callback()), 0) << committed.completed_message;
  // Left unstaged on purpose: a sync that touched the tree before refusing would show up as a
  // changed text.
  write("a.txt", "edited");

  struct Case {
    bool reset;
    std::vector<std::string> root_files;
    std::string text;
  };
  // Each case pairs the view with one conflicting option, so each refusal has its own text. Both
  // return code 3.
  const Case cases[] = {
      {true, {}, "Unable to change the view of a sync that resets the working tree"},
      {false, {"a.txt"}, "Unable to change the view of a sync restricted to a dependency set"},
  };
  for (const Case& c : cases) {
    vorn::revision::VornRevisionSyncArgs args;
    args.view = VornString::from_bytes("views/lighting.view");  // relative: against the working directory
    args.reset = c.reset;
    args.root_files = string_array(c.root_files);
    VornGlobalArgs g = global();
    g.working_directory = VornString::from_path(root_.path());
    RevisionEvents seen;
    EXPECT_EQ(vorn::revision::sync_blocking(std::move(g), std::move(args), seen.callback()), 3) << c.text;
    EXPECT_NE(seen.completed_message.find(c.text), std::string::npos) << seen.completed_message;
    EXPECT_TRUE(seen.sync_targets.empty());
    EXPECT_EQ(read_text(tree_ / "a.txt"), "edited");  // the working tree is left as it was
  }
}

// The mark stays set if either flag is set; of the four combinations, just the one with both flags
// off clears it.
TEST(CommitRepository, LocalWritesAreClearedOnlyWhenTheCommitMayReachTheRemote) {
  struct Case {
    bool local_only;
    bool offline;
    bool stays_local;
  };
  const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  for (const Case& c : cases) {
    auto repository = vorn_revision::testing::memory_context();
    // The context has to start with the mark set, otherwise the case that expects it cleared would
    // pass without showing anything.
    ASSERT_TRUE(repository->skip_remote_write);
    VornGlobalArgs global;
    global.local_only = c.local_only;
    global.offline = c.offline;
    auto used = vorn::revision::commit_repository(repository, global);
    EXPECT_EQ(used->skip_remote_write, c.stays_local) << c.local_only << c.offline;
    EXPECT_TRUE(repository->skip_remote_write);  // the opened repository itself is left alone
    // Even where the mark differs, and the two are therefore separate objects, the content store
    // is the same one, so a commit's content goes to the store of the opened repository.
    EXPECT_EQ(used->immutable_store, repository->immutable_store);
  }
}

}  // namespace
