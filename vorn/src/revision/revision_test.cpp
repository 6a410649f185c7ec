#include "vorn/src/revision/revision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

struct Seen {
  std::mutex mu;
  std::vector<std::string> revisions;  // "<hash> <number>"
  std::vector<uint64_t> stage_counts;  // the total of each final count event
  int32_t completed_code = 0;
  std::string completed_message;

  vorn::call::Callback callback() {
    return [this](const event::VornEvent& e) {
      std::lock_guard lock(mu);
      if (auto p = e.get_if<161>()) revisions.push_back(p->f2.to_string() + " " + std::to_string(p->f3));
      if (auto p = e.get_if<event::VornEventIndex::FileStageCounts>()) stage_counts.push_back(p->f8);
      if (auto done = e.get_if<event::VornEventIndex::Complete>()) {
        completed_code = done->detail.code;
        completed_message = done->detail.message.to_string();
      }
    };
  }
};

VornArray<VornString> strings(std::vector<std::string> items) {
  std::vector<VornString> out;
  for (auto& s : items) out.push_back(VornString::from_bytes(s));
  return VornArray<VornString>::from_vec(std::move(out));
}

class RevisionCommands : public ::testing::Test {
 protected:
  RevisionCommands() {
    fs::create_directories(tree_);
    EXPECT_EQ(vorn::repository::create_blocking(global(), {}, std::nullopt), 0);
  }
  // As the checkpoint store calls: the folder, local and offline.
  VornGlobalArgs global() const {
    VornGlobalArgs g;
    g.repository_path = VornString::from_path(tree_);
    g.local_only = true;
    g.offline = true;
    return g;
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories((tree_ / path).parent_path());
    std::ofstream(tree_ / path, std::ios::binary) << text;
  }
  int32_t stage(Seen& seen) {
    vorn::file::VornFileStageArgs args;
    args.paths = strings({tree_.string()});
    args.scan = 2;  // any non-zero value
    return vorn::file::stage_blocking(global(), std::move(args), seen.callback());
  }
  test_support::TempDir root_;
  test_support::EnvOverride global_path_{"VORN_GLOBAL_PATH", (root_ / "global").string()};
  fs::path tree_ = root_ / "tree";
};

TEST_F(RevisionCommands, StageThenCommitMakesNumberedRevisions) {
  vorn_base::testing::LogCapture logs;
  vorn_base::log::set_filter(vorn_base::log::Level::Trace);
  write("scene/a.blend", "first");
  write("notes.txt", "hello");
  Seen staged;
  ASSERT_EQ(stage(staged), 0) << staged.completed_message;
  ASSERT_EQ(staged.stage_counts.size(), 1u);
  EXPECT_GE(staged.stage_counts[0], 2u);

  vorn::revision::VornRevisionCommitArgs args;
  args.message = VornString::from_bytes("first checkpoint");
  Seen committed;
  ASSERT_EQ(vorn::revision::commit_blocking(global(), std::move(args), committed.callback()), 0)
      << committed.completed_message;
  ASSERT_EQ(committed.revisions.size(), 1u);
  EXPECT_TRUE(committed.revisions[0].ends_with(" 1")) << committed.revisions[0];

  // Nothing staged since: the commit layer refuses with its kind's code.
  Seen again;
  EXPECT_EQ(vorn::revision::commit_blocking(global(), {}, again.callback()), 40);
  EXPECT_TRUE(again.revisions.empty());

  write("scene/a.blend", "second");
  Seen restaged;
  ASSERT_EQ(stage(restaged), 0) << restaged.completed_message;
  Seen second;
  ASSERT_EQ(vorn::revision::commit_blocking(global(), {}, second.callback()), 0) << second.completed_message;
  ASSERT_EQ(second.revisions.size(), 1u);
  EXPECT_TRUE(second.revisions[0].ends_with(" 2")) << second.revisions[0];

  // Every command let go of its repository before it completed, and logged its start and end.
  size_t started = 0;
  size_t finished = 0;
  for (const auto& r : logs.records()) {
    EXPECT_NE(r.message, "Repository has strong reference remaining after completion");
    if (r.target == "vorn::util" && r.message.starts_with("Executing command: vorn::")) ++started;
    if (r.target == "vorn::util" && r.message.starts_with("Finished command: vorn::")) ++finished;
  }
  EXPECT_EQ(started, 5u);
  EXPECT_EQ(finished, 5u);
}

TEST_F(RevisionCommands, AnInvalidLinkMessagePathFailsBeforeAnythingIsCommitted) {
  write("a.txt", "a");
  Seen staged;
  ASSERT_EQ(stage(staged), 0) << staged.completed_message;

  vorn::revision::VornRevisionCommitArgs bad;
  bad.link_paths = strings({"../outside"});
  bad.link_messages = strings({"message"});
  Seen refused;
  EXPECT_EQ(vorn::revision::commit_blocking(global(), std::move(bad), refused.callback()), 4);
  EXPECT_TRUE(refused.revisions.empty());

  // Unequal counts are only a warning: the per-link messages are dropped.
  vorn::revision::VornRevisionCommitArgs uneven;
  uneven.link_paths = strings({"a", "b"});
  uneven.link_messages = strings({"only one"});
  Seen committed;
  EXPECT_EQ(vorn::revision::commit_blocking(global(), std::move(uneven), committed.callback()), 0)
      << committed.completed_message;
  ASSERT_EQ(committed.revisions.size(), 1u);
  EXPECT_TRUE(committed.revisions[0].ends_with(" 1")) << committed.revisions[0];
}

TEST(CommitRepository, LocalWritesAreClearedOnlyWhenTheCommitMayReachTheRemote) {
  struct Case {
    bool local_only;
    bool offline;
    bool stays_local;
  };
  const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  for (const Case& c : cases) {
    auto repository = vorn_revision::testing::memory_context();
    ASSERT_TRUE(repository->skip_remote_write);
    VornGlobalArgs global;
    global.local_only = c.local_only;
    global.offline = c.offline;
    auto used = vorn::revision::commit_repository(repository, global);
    EXPECT_EQ(used->skip_remote_write, c.stays_local) << c.local_only << c.offline;
    EXPECT_TRUE(repository->skip_remote_write);  // the opened repository itself is left alone
    EXPECT_EQ(used->immutable_store, repository->immutable_store);
  }
}

}  // namespace
