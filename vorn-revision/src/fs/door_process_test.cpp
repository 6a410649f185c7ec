// The working-tree door in a process of its own: the parent runs this test
// binary again as a child that works on a real tree through one filesystem
// operation (with failures injected at the system-call seam) and exits; the
// parent then checks what the child left on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::fs {
namespace {

namespace stdfs = std::filesystem;
using filesystem_provider::SharedContext;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using util::path::RelativePath;

// Carries the tree's path from parent to child. The child asserts that it is set, so running it by
// hand stops before any file is touched.
constexpr const char* kTreeVar = "VORN_DOOR_CHILD_TREE";

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// fails when the file is missing.
std::string read_door_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

vorn_io::buffer::Bytes text(std::string_view s) {
  return vorn_io::buffer::Bytes::copy_from(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// What the child does; each step's outcome goes into the returned lines.
boost::asio::awaitable<std::vector<std::string>> child_work(SharedContext context) {
  // The order of these lines matters: the parent compares the whole report with one fixed text.
  std::vector<std::string> seen;
  auto begun = co_await context->filesystem->begin_operation();
  if (!begun) co_return std::vector<std::string>{"begin failed"};
  auto op = std::move(*begun);
  const RelativePath dir = RelativePath::from_str("made/deep"), file = RelativePath::from_str("made/deep/file");
  const RelativePath moved = RelativePath::from_str("moved"), kept = RelativePath::from_str("kept");
  auto made = co_await op->create_dir_all(dir);
  seen.push_back(made ? "made" : made.error().to_string());
  auto written = co_await op->write_file(file, text("child wrote this"));
  seen.push_back(written ? "written" : written.error().to_string());
  {
    // The hooks are scoped to this block so that the injected failure ends before the next step.
    vorn_io::testing::FaultHooks hooks;
    hooks.rename = [](const char* from, const char* to) {
      // Only the tree move crosses a "device"; the door's own renames go through.
      if (std::string_view(from).ends_with("/made")) {
        errno = EXDEV;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().rename(from, to);
    };
    // The plain rename is refused with EXDEV, yet the operation has to succeed by other means: the
    // parent expects the file under "moved" and no "made" left.
    auto renamed = co_await op->rename(RelativePath::from_str("made"), moved);
    seen.push_back(renamed ? "renamed" : renamed.error().to_string());
  }
  {
    vorn_io::testing::FaultHooks hooks;
    hooks.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
      errno = EIO;
      return -1;
    };
    auto failed = co_await op->write_file(kept, text("lost"));
    seen.push_back(failed ? "write went through" : "write refused");
    // An unreadable status must make the removal fail; it must not pass for a file that is already
    // gone. The failing pwrite stays in force as well.
    hooks.lstat = [](const char*, struct ::stat*) {
      errno = EIO;
      return -1;
    };
    auto removed = co_await op->remove(kept);
    seen.push_back(removed ? "remove went through" : "remove refused");
  }
  // Finalizing is expected to succeed even though two earlier steps were refused.
  auto finalized = co_await op->finalize();
  seen.push_back(finalized ? "finalized" : finalized.error().to_string());
  co_return seen;
}

// The DISABLED_ prefix keeps googletest from running this in a normal pass; the parent turns it on
// with a flag.
TEST(DoorChild, DISABLED_Run) {
  const char* tree = std::getenv(kTreeVar);
  ASSERT_NE(tree, nullptr) << "runs only as the child of DoorProcess";
  auto context = std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
      ContextPaths{tree, stdfs::path(tree) / ".vorn"}, nullptr, nullptr, {}, {}, RemoteState::no_remote(), nullptr,
      RepositoryContext::default_filesystem(tree)));
  auto seen = testing::run_command(child_work(context));
  // The outcomes are written, not asserted, so a zero exit code tells only that the child ran
  // through. The report holds the results.
  std::ofstream report(stdfs::path(tree) / "report");
  for (const auto& line : seen) report << line << "\n";
}

TEST(DoorProcess, AChildWorksOnARealTreeThroughTheDoor) {
  test_support::TempDir dir;
  std::ofstream(dir / "kept") << "precious";
  test_support::EnvOverride env;
  // Must be set before the process starts, because the child inherits the environment at that
  // moment.
  env.set(kTreeVar, dir.path().string());
  // On Linux /proc/self/exe is the running binary, so the test needs no path to itself.
  auto child = test_support::run_process({"/proc/self/exe", "--gtest_filter=DoorChild.DISABLED_Run",
                                          "--gtest_also_run_disabled_tests", "--gtest_brief=1"});
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;

  EXPECT_EQ(read_door_file(dir / "report"), "made\nwritten\nrenamed\nwrite refused\nremove refused\nfinalized\n");
  EXPECT_EQ(read_door_file(dir / "moved" / "deep" / "file"), "child wrote this");
  EXPECT_FALSE(stdfs::exists(dir / "made"));
  // The refused write and the refused removal must both leave the old content, and no temporary
  // beside it.
  EXPECT_EQ(read_door_file(dir / "kept"), "precious");
  EXPECT_FALSE(stdfs::exists(dir / "kept.~vorntemp"));
}

}  // namespace
}  // namespace vorn_revision::fs
