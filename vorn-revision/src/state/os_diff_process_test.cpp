// The working-copy scan across processes, as realize runs it: the parent
// creates a repository over a tree of 10,000 files; a first child opens it
// with the write token, records a State of the tree and scans it (kind 3),
// comparing every file by content and leaving "file-mtime" records; a second
// child scans again and answers every file from the records; after the
// parent changed the tree, a third child's verification scan (kind 2) finds
// exactly what changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/state/os_diff.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-storage/src/write.h"

namespace vorn_revision::state {
namespace {

namespace stdfs = std::filesystem;
using change::FileAction;
using node::NodeFlags;
using repository::context::SharedContext;
using util::path::RelativePath;

// The child is this same test binary started again with nothing but gtest flags, so the root
// directory and the step name reach it through these two environment variables.
constexpr const char* kScanRootVar = "VORN_SCAN_CHILD_ROOT";
constexpr const char* kScanStepVar = "VORN_SCAN_CHILD_STEP";
// 100 directories of 100 files give the 10,000 every counter is compared with. The parent's
// writing loops and `record_tree` both run on these constants.
constexpr int kScanDirs = 100;
constexpr int kScanFilesPerDir = 100;
// In seconds, and below the clock floor of the scans, so that the first one may record it. With a
// time at or above the floor no record would be kept and the second scan would compare content
// again.
constexpr int64_t kScanPast = 1'600'000'000;

// Returns void because ASSERT_EQ needs a plain `return`. A failure leaves this helper and marks
// the test as failed, but the caller carries on.
void set_scan_mtime(const stdfs::path& p, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// A file that can't be opened reads as an empty string, so a child that left no report shows up as
// a failed comparison in the parent.
std::string read_scan_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// (5, 5) gives "dir5/file5.txt". `record_tree` builds the same names by itself, so the two have to
// change together.
std::string scan_file_name(int d, int f) { return "dir" + std::to_string(d) + "/file" + std::to_string(f) + ".txt"; }

// The tree as it is on disk, written into a State with every file's content stored.
boost::asio::awaitable<std::expected<SharedState, std::string>> record_tree(SharedContext context, stdfs::path tree) {
  auto state = State::new_empty();
  for (int d = 0; d < kScanDirs; ++d) {
    const std::string dir_name = "dir" + std::to_string(d);
    node::Node dir_node;
    dir_node.name_hash = vorn_storage::hash::hash_string(dir_name);
    // The last argument is the parent node: 0, the root, for a directory, and the directory's own
    // id for the files below.
    auto adding_dir = state->node_add(context, dir_name, dir_node, 0);
    auto dir_id = co_await std::move(adding_dir);
    if (!dir_id) co_return std::unexpected(dir_id.error().to_string());
    for (int f = 0; f < kScanFilesPerDir; ++f) {
      const std::string name = "file" + std::to_string(f) + ".txt";
      const stdfs::path path = tree / dir_name / name;
      auto writing = vorn_storage::write::write_from_file(
          vorn_storage::write::WriteOptions{}, vorn_storage::content::ContentSource::file(path),
          vorn_storage::store_access::store_access(context->immutable_store), {}, context->repository_id, nullptr, {});
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(written.error().to_string());
      node::Node file_node;
      file_node.flags = NodeFlags::File;
      file_node.name_hash = vorn_storage::hash::hash_string(name);
      // Has to be the real size. Size is compared first and adds to no check counter, so a wrong
      // one would turn the file into a modification and lower `content_checks`.
      file_node.size = stdfs::file_size(path);
      file_node.address = written->address;
      auto adding = state->node_add(context, name, file_node, *dir_id);
      auto added = co_await std::move(adding);
      if (!added) co_return std::unexpected(added.error().to_string());
    }
  }
  co_return state;
}

// One step of the child; its report lines.
boost::asio::awaitable<std::vector<std::string>> scan_child_step(stdfs::path root, std::string step) {
  // A failure at any step is returned as a single report line, not as a failed assertion. The
  // child then still exits with 0, and the parent sees the message when it compares the report.
  std::vector<std::string> out;
  const stdfs::path tree = root / "tree";
  auto acquiring = repository::write_token::RepositoryWriteToken::acquire(tree);
  auto token = co_await std::move(acquiring);
  auto opening = repository::open::load_and_connect_with_token(std::move(token), tree, repository::open::Access::Write);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::vector<std::string>{"open: " + opened.error().to_string()};
  SharedContext context = *opened;
  SharedState state;
  // Just the first step builds a State. Its hash goes into "state" beside the tree, where the scan
  // doesn't meet it, and the later processes load the State by that hash.
  if (step == "record") {
    auto recording = record_tree(context, tree);
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::vector<std::string>{"record: " + recorded.error()};
    auto writing = (*recorded)->serialize(context);
    auto written = co_await std::move(writing);
    if (!written) co_return std::vector<std::string>{"serialize: " + written.error().to_string()};
    std::ofstream(root / "state") << written->to_string();
    state = *recorded;
  } else {
    auto parsed = vorn_base::types::Hash::parse(read_scan_file(root / "state"));
    if (!parsed) co_return std::vector<std::string>{"bad state hash"};
    auto loading = State::deserialize(context, *parsed);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::vector<std::string>{"load: " + loaded.error().to_string()};
    state = *loaded;
  }
  auto begun = co_await context->filesystem->begin_operation();
  if (!begun) co_return std::vector<std::string>{"begin: " + begun.error().to_string()};
  // Every step name other than "verify" scans as Realize, so "record" and "again" run the same
  // scan and differ only in what the store already holds.
  const uint8_t kind = step == "verify" ? ScanKind::Verify : ScanKind::Realize;
  // The same State is target and reference, so an untouched tree must give no change at all.
  auto starting = diff_filesystem_subtree(NodeMapping::root(context, state), NodeMapping::root(context, state),
                                          RelativePath::make(), *begun, {}, SettleOptions{.kind = kind},
                                          filter::FilterMode::Ignore | filter::FilterMode::View);
  auto stream = co_await std::move(starting);
  if (!stream) co_return std::vector<std::string>{"scan: " + stream.error().to_string()};
  std::vector<std::string> changes;
  // The stream is drained to its end before `joined` is asked. An empty `next` says only that no
  // more changes come; whether the scan failed is known from `joined`.
  for (;;) {
    auto next = co_await stream->next();
    if (!next) break;
    const char* letter = next->action == FileAction::Add ? "A " : next->action == FileAction::Delete ? "D " : "M ";
    changes.push_back(letter + std::string(next->path().as_str()));
  }
  auto joined = co_await stream->joined();
  if (!joined) co_return std::vector<std::string>{"scan: " + joined.error().to_string()};
  (void)co_await (*begun)->finalize();
  // The next step runs in another process, so the time records must be flushed before this one
  // ends, or that step would find none and compare content.
  auto flushing = context->flush(true);
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return std::vector<std::string>{"flush: " + flushed.error().to_string()};
  // Directories are scanned in parallel tasks, so the order of emission isn't fixed. Sorting by
  // the whole line puts A before D before M, and the counters stay in front.
  std::sort(changes.begin(), changes.end());
  out.push_back("content_checks " + std::to_string(joined->content_checks.load()));
  out.push_back("time_checks " + std::to_string(joined->time_checks.load()));
  out.push_back("unchanged " + std::to_string(joined->unchanged.load()));
  for (auto& c : changes) out.push_back(std::move(c));
  co_return out;
}

// The DISABLED_ prefix keeps this out of a normal run; the parent enables it by flag. Started by
// hand without the variables it fails at the first assertion.
TEST(ScanChild, DISABLED_Run) {
  const char* root = std::getenv(kScanRootVar);
  const char* step = std::getenv(kScanStepVar);
  ASSERT_NE(root, nullptr) << "runs only as the child of ScanProcess";
  ASSERT_NE(step, nullptr);
  auto lines = testing::run_command(scan_child_step(root, step));
  std::ofstream report(stdfs::path(root) / (std::string(step) + ".report"));
  for (const auto& line : lines) report << line << "\n";
}

// The step is set before the process starts, as the child inherits the environment. EXPECT is used
// because a function that returns a value can't hold an ASSERT.
std::string run_scan_child(::test_support::EnvOverride& env, const stdfs::path& root, const std::string& step) {
  env.set(kScanStepVar, step);
  auto child = ::test_support::run_process({"/proc/self/exe", "--gtest_filter=ScanChild.DISABLED_Run",
                                            "--gtest_also_run_disabled_tests", "--gtest_brief=1"});
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  return read_scan_file(root / (step + ".report"));
}

TEST(ScanProcess, RealizeScansRunEndToEndOverARealTree) {
  ::test_support::TempDir root;
  ::test_support::EnvOverride env;
  env.set("VORN_GLOBAL_PATH", (root / "global").string());
  env.set(kScanRootVar, root.path().string());
  const stdfs::path tree = root / "tree";
  stdfs::create_directories(tree);
  {
    interface::VornGlobalArgs args;
    args.offline = true;
    auto created = testing::run_command_with(
        std::move(args),
        repository::create::create_with_metadata(tree, repository::create::CreateOptions{}, std::nullopt, "probe"));
    ASSERT_TRUE(created) << created.error().to_string();
  }
  for (int d = 0; d < kScanDirs; ++d) {
    stdfs::create_directories(tree / ("dir" + std::to_string(d)));
    for (int f = 0; f < kScanFilesPerDir; ++f) {
      const stdfs::path p = tree / scan_file_name(d, f);
      std::ofstream(p) << "content of " << d << "/" << f;
      set_scan_mtime(p, kScanPast);
    }
  }
  const std::string all = std::to_string(kScanDirs * kScanFilesPerDir);

  // No record exists yet and all sizes agree, so each file falls through to the content
  // comparison.
  EXPECT_EQ(run_scan_child(env, root.path(), "record"),
            "content_checks " + all + "\ntime_checks 0\nunchanged " + all + "\n");
  // The sizes agree again and the times match the records of the first process, so no content is
  // read.
  EXPECT_EQ(run_scan_child(env, root.path(), "again"),
            "content_checks 0\ntime_checks " + all + "\nunchanged " + all + "\n");
  EXPECT_FALSE(stdfs::exists(tree / ".vorn" / "mtime-probe"));

  // Same size, new content, a new time; one file gone; a new directory.
  std::ofstream(tree / scan_file_name(5, 5)) << "CONTENT OF 5/5";
  // Both texts have 14 characters, so size can't tell them apart. The time 60 seconds later misses
  // the record and forces the content comparison.
  set_scan_mtime(tree / scan_file_name(5, 5), kScanPast + 60);
  stdfs::remove(tree / scan_file_name(7, 7));
  stdfs::create_directories(tree / "fresh");
  std::ofstream(tree / "fresh" / "x.txt") << "x";
  // 10,000 less the rewritten and the removed file leaves 9,998, all answered from records.
  const std::string rest = std::to_string(kScanDirs * kScanFilesPerDir - 2);
  // The one content check is dir5/file5.txt. The removed file and the new entries have no
  // counterpart to compare, so they add to no check counter. Verify reports `fresh` although the
  // reference doesn't hold it.
  EXPECT_EQ(run_scan_child(env, root.path(), "verify"),
            "content_checks 1\ntime_checks " + rest + "\nunchanged " + rest +
                "\nA fresh\nA fresh/x.txt\nD dir7/file7.txt\nM dir5/file5.txt\n");
}

}  // namespace
}  // namespace vorn_revision::state
