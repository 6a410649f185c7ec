// Staging across processes, as the stage command runs it: the parent creates
// a repository over a tree of 2,000 files; a child opens it with the write
// token, stages the whole tree into the staged State, serializes it and
// stores the staged anchor; a second child loads that anchor and stages again
// with nothing changed; after the parent changed the tree, a third child
// stages one directory and a vanished file.
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/stage/filesystem.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::stage {
namespace {

namespace stdfs = std::filesystem;
using node::NodeFlags;
using state::State;

// The parent hands these two values to its children through the environment, because the child is
// the same test binary and its command line only carries gtest flags.
constexpr const char* kStageRootVar = "VORN_STAGE_CHILD_ROOT";
constexpr const char* kStageStepVar = "VORN_STAGE_CHILD_STEP";
// 20 directories of 100 files give the 2,000 files that the expected counts below are computed
// from.
constexpr int kStageDirs = 20;
constexpr int kStageFilesPerDir = 100;
// Seconds since the epoch, given to each generated file, so its time does not depend on when the
// test runs.
constexpr int64_t kStagePast = 1'600'000'000;

// Sets access and modification time alike. The ASSERT returns from this helper only, so a failure
// is recorded but the caller's loop goes on.
void set_stage_mtime(const stdfs::path& p, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// A missing file reads as an empty string, so a child that left no report shows up as a mismatch
// in the caller's comparison.
std::string read_stage_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string stage_file_name(int d, int f) { return "dir" + std::to_string(d) + "/file" + std::to_string(f) + ".txt"; }

// Runs one whole stage command and returns the report lines. Any failure ends it early with a
// single line naming the phase, such as "open: ...". That line reaches the parent through the
// report, so the comparison there shows which phase failed even though the child exits normally.
boost::asio::awaitable<std::vector<std::string>> stage_child_step(stdfs::path root, std::string step) {
  const stdfs::path tree = root / "tree";
  auto acquiring = repository::write_token::RepositoryWriteToken::acquire(tree);
  auto token = co_await std::move(acquiring);
  // The token is acquired first and moved into the open call, which takes it together with Write
  // access.
  auto opening = repository::open::load_and_connect_with_token(std::move(token), tree, repository::open::Access::Write);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::vector<std::string>{"open: " + opened.error().to_string()};
  state::SharedContext context = *opened;
  auto loading = State::deserialize_current_and_staged(context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::vector<std::string>{"load: " + loaded.error().to_string()};
  auto [current, staged, branch] = std::move(*loaded);
  // Without a staged state, as in the first run, a second State is loaded from the current
  // revision. It is not set to current itself, because the discard queue works with the committed
  // and the staged side as two States. Later runs get staged from the anchor the run before them
  // stored.
  if (!staged) {
    auto copying = State::deserialize(context, current->revision());
    auto copied = co_await std::move(copying);
    if (!copied) co_return std::vector<std::string>{"copy: " + copied.error().to_string()};
    staged = *copied;
  }
  // The empty path is the tree's root, so "first" and "again" stage everything. "change" names one
  // directory and one file that the parent has already removed from disk.
  std::vector<std::string> paths =
      step == "change" ? std::vector<std::string>{"dir3", "dir4/file4.txt"} : std::vector<std::string>{""};
  // One filesystem operation spans all paths and is finalized after the last of them; a path that
  // fails returns before that.
  auto begun = co_await context->filesystem->begin_operation();
  if (!begun) co_return std::vector<std::string>{"begin: " + begun.error().to_string()};
  auto stats = std::make_shared<StageStats>();
  // The same queue goes to every path and is applied once, after the loop.
  auto queue = std::make_shared<DiscardQueue>(current, context);
  for (const auto& path : paths) {
    auto staging = stage_filesystem_path(state::NodeMapping::root(context, staged), RelativePath::from_str(path),
                                         *begun, stats, StageOptions{}, nullptr, queue);
    auto done = co_await std::move(staging);
    if (!done) co_return std::vector<std::string>{"stage " + path + ": " + done.error().to_string()};
  }
  (void)co_await (*begun)->finalize();
  // Has to come before serialize, or the stored state would still hold the nodes being discarded.
  auto discarding = queue->apply(staged);
  auto discarded = co_await std::move(discarding);
  if (!discarded) co_return std::vector<std::string>{"discard: " + discarded.error().to_string()};
  auto writing = staged->serialize(context);
  auto written = co_await std::move(writing);
  if (!written) co_return std::vector<std::string>{"serialize: " + written.error().to_string()};
  // The anchor records the address serialize returned, so it can only follow it. The flush comes
  // last, before the process ends, since the next child knows nothing but what was stored.
  auto anchoring = instance::store_staged_anchor(context, *written);
  auto anchored = co_await std::move(anchoring);
  if (!anchored) co_return std::vector<std::string>{"anchor: " + anchored.error().to_string()};
  auto flushing = context->flush(true);
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return std::vector<std::string>{"flush: " + flushed.error().to_string()};
  // The order of these lines is part of the contract with the parent, which compares the report as
  // one string.
  const auto c = stats->snapshot();
  co_return std::vector<std::string>{
      "files added " + std::to_string(c[StageStats::FilesAdded]),
      "files deleted " + std::to_string(c[StageStats::FilesDeleted]),
      "files kept " + std::to_string(c[StageStats::FilesKept]),
      "file nodes " + std::to_string(c[StageStats::FileNodes]),
      "directory nodes " + std::to_string(c[StageStats::DirectoryNodes]),
  };
}

// What the stored staged anchor holds, read back in a fresh process.
boost::asio::awaitable<std::vector<std::string>> child_inspect(stdfs::path root) {
  const stdfs::path tree = root / "tree";
  // No token and Read access, as this step stores nothing.
  auto opening = repository::open::load_and_connect_with_token(std::nullopt, tree, repository::open::Access::Read);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::vector<std::string>{"open: " + opened.error().to_string()};
  state::SharedContext context = *opened;
  auto loading = State::deserialize_current_and_staged(context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::vector<std::string>{"load: " + loaded.error().to_string()};
  // Element 1 is the staged State, in the order current, staged, branch that stage_child_step
  // unpacks.
  auto staged = std::get<1>(*loaded);
  if (!staged) co_return std::vector<std::string>{"no staged state"};
  std::vector<std::string> out;
  // One path for each outcome: untouched, newly added, vanished inside a staged directory,
  // vanished and staged by its own path, and vanished outside the staged paths.
  for (std::string path : {"dir0/file0.txt", "dir3/new.txt", "dir3/file9.txt", "dir4/file4.txt", "dir5/file5.txt"}) {
    auto found = co_await staged->find_node_link(context, path);
    uint16_t flags = 0;
    // A failed lookup and an absent node both print "none". A node whose record can't be read
    // prints 0xffff, which keeps it apart from both "none" and the expected flags.
    if (found && found->node != node::NO_NODE) {
      auto record = co_await staged->node(context, found->node);
      flags = record ? record->flags : 0xffff;
    }
    out.push_back(path + " " + (found && found->node != node::NO_NODE ? fmt::format("{:#x}", flags) : "none"));
  }
  co_return out;
}

// The child's entry point. The DISABLED_ prefix keeps it out of an ordinary run; run_stage_child
// selects it by filter and enables disabled tests.
TEST(StageChild, DISABLED_Run) {
  const char* root = std::getenv(kStageRootVar);
  const char* step = std::getenv(kStageStepVar);
  ASSERT_NE(root, nullptr) << "runs only as the child of StageProcess";
  ASSERT_NE(step, nullptr);
  auto lines = std::string(step) == "inspect" ? testing::run_command(child_inspect(root))
                                              : testing::run_command(stage_child_step(root, step));
  // The report lies beside the tree, not in it, otherwise the next child would stage it as one
  // more added file.
  std::ofstream report(stdfs::path(root) / (std::string(step) + ".report"));
  for (const auto& line : lines) report << line << "\n";
}

// Starts this same binary again for one step and returns its report. The root variable must
// already be set. The exit code is checked with EXPECT because gtest's ASSERT macros need a
// function returning void.
std::string run_stage_child(test_support::EnvOverride& env, const stdfs::path& root, const std::string& step) {
  env.set(kStageStepVar, step);
  auto child = test_support::run_process({"/proc/self/exe", "--gtest_filter=StageChild.DISABLED_Run",
                                          "--gtest_also_run_disabled_tests", "--gtest_brief=1"});
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  return read_stage_file(root / (step + ".report"));
}

TEST(StageProcess, AChildStagesARealTreeIntoTheStoredStagedState) {
  test_support::TempDir root;
  test_support::EnvOverride env;
  env.set("VORN_GLOBAL_PATH", (root / "global").string());
  env.set(kStageRootVar, root.path().string());
  const stdfs::path tree = root / "tree";
  stdfs::create_directories(tree);
  {
    interface::VornGlobalArgs args;
    args.offline = true;
    // Runs while the tree is still empty. The files written below are never committed, which is
    // why the first child counts all of them as added.
    auto created = testing::run_command_with(
        std::move(args),
        repository::create::create_with_metadata(tree, repository::create::CreateOptions{}, std::nullopt, "probe"));
    ASSERT_TRUE(created) << created.error().to_string();
  }
  for (int d = 0; d < kStageDirs; ++d) {
    stdfs::create_directories(tree / ("dir" + std::to_string(d)));
    for (int f = 0; f < kStageFilesPerDir; ++f) {
      const stdfs::path p = tree / stage_file_name(d, f);
      // The temporary stream is closed at the end of this statement, so its write is done before
      // the time is set and can't move it again.
      std::ofstream(p) << "content of " << d << "/" << f;
      set_stage_mtime(p, kStagePast);
    }
  }
  const std::string all = std::to_string(kStageDirs * kStageFilesPerDir);
  // 2,000 file nodes and 20 directory nodes: the tree's root is not among the counted directories.
  EXPECT_EQ(run_stage_child(env, root.path(), "first"), "files added " + all +
                                                            "\nfiles deleted 0\nfiles kept 0\nfile nodes " + all +
                                                            "\ndirectory nodes " + std::to_string(kStageDirs) + "\n");
  // Nothing changed: every file is already staged and is not compared again.
  EXPECT_EQ(run_stage_child(env, root.path(), "again"), "files added 0\nfiles deleted 0\nfiles kept 0\nfile nodes " +
                                                            all + "\ndirectory nodes " + std::to_string(kStageDirs) +
                                                            "\n");

  // A new file, a vanished file in a staged path, and a change outside the staged paths.
  std::ofstream(tree / "dir3" / "new.txt") << "new";
  // dir3/file9.txt vanishes inside a staged directory, dir4/file4.txt is itself a staged path, and
  // dir5/file5.txt is covered by neither.
  stdfs::remove(tree / stage_file_name(3, 9));
  stdfs::remove(tree / stage_file_name(4, 4));
  stdfs::remove(tree / stage_file_name(5, 5));
  // dir3 holds 100 files, minus file9.txt, plus new.txt, so again 100 file nodes and one directory
  // node. The vanished dir4/file4.txt adds to no counter.
  EXPECT_EQ(run_stage_child(env, root.path(), "change"), "files added 1\nfiles deleted 0\nfiles kept 0\nfile nodes " +
                                                             std::to_string(kStageFilesPerDir) +
                                                             "\ndirectory nodes 1\n");
  // Never committed, the two vanished files are dropped, not deleted; the
  // file outside the staged paths stays as it was.
  EXPECT_EQ(run_stage_child(env, root.path(), "inspect"),
            "dir0/file0.txt 0x59\ndir3/new.txt 0x59\ndir3/file9.txt none\ndir4/file4.txt none\ndir5/file5.txt 0x59\n");
}

}  // namespace
}  // namespace vorn_revision::stage
