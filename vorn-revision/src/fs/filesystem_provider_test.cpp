/*
 * Checks the provider layer's visible rules from outside: how a stat becomes a FileInfo, what an
 * operation does in a dry run and in a real one, and how with_operation frames a body. The
 * coroutine helpers begin an operation, drive it and return plain values, because the assertions
 * sit in the ordinary test functions that start them through run_command. Tests that touch the
 * disk work in a temporary directory of their own.
 */
#include "vorn-revision/src/fs/filesystem_provider.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/fs/infer_door.h"
#include "vorn-revision/src/fs/invalid_filesystem_provider.h"
#include "vorn-revision/src/fs/os.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/state/modified_time.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::fs::filesystem_provider {
namespace {

namespace stdfs = std::filesystem;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using vorn_io::stat::FileKind;
using vorn_io::stat::FileTime;
using vorn_io::stat::Stat;
using vorn_revision::testing::run_command;

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next line runs. An existing file is truncated, and binary mode keeps line ends as given.
void touch_file(const stdfs::path& p, const std::string& text = "x") { std::ofstream(p, std::ios::binary) << text; }
// Stream buffer iterators take the bytes unformatted, whitespace included. A file that cannot be
// opened reads as an empty string, so comparing with a non-empty text also catches a missing file.
std::string read_provider_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
RelativePath rel_path(std::string_view text) { return RelativePath::from_str(text); }

// The second path is .vorn below the tree, which is where the tests look for the mtime-probe file.
// The provider inside the context is the default one for the tree, so operations begun through it
// work on the temporary directory.
SharedContext context_at(const stdfs::path& tree) {
  return std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
      ContextPaths{tree, tree / ".vorn"}, nullptr, nullptr, {}, {}, RemoteState::no_remote(), nullptr,
      RepositoryContext::default_filesystem(tree)));
}

// Each default is the opposite of what the dry-run test expects, so a field that the body fails to
// fill shows up as a failed check instead of passing by accident.
struct Seen {
  std::vector<bool> results;
  bool dry_run = false;
  bool modified = true;
  size_t recorded = 1;
  uint64_t floor = 1;
};

// The operation has to begin inside this coroutine, because it takes its dry-run switch from the
// running command when it is constructed. The results hold nine entries: eight changes in call
// order, then finalize.
boost::asio::awaitable<Seen> dry_run_body(SharedContext context) {
  const RelativePath keep = rel_path("keep"), made = rel_path("made/deep"), moved = rel_path("moved"),
                     copy = rel_path("copy");
  const RelativePath tree = rel_path("tree"), inner = rel_path("tree/inner");
  const vorn_io::buffer::Bytes bytes = vorn_io::buffer::Bytes::copy_from(std::vector<uint8_t>(1, 'n'));
  Seen seen;
  auto begun = co_await context->filesystem->begin_operation();
  auto op = std::move(*begun);
  seen.dry_run = op->dry_run();
  auto w = co_await op->write_file(keep, bytes);
  seen.results.push_back(w.has_value());
  auto c = co_await op->create_dir_all(made);
  seen.results.push_back(c.has_value());
  auto x = co_await op->make_executable(keep, true);
  seen.results.push_back(x.has_value());
  auto r = co_await op->rename(keep, moved);
  seen.results.push_back(r.has_value());
  // The source was renamed just above, so this copy can only succeed if the rename left it in
  // place. The removals below rely on the same thing: inner is removed after the tree that holds
  // it.
  auto k = co_await op->copy_file(keep, copy);
  seen.results.push_back(k.has_value());
  auto d = co_await op->remove(keep);
  seen.results.push_back(d.has_value());
  auto t = co_await op->remove_recursive(tree);
  seen.results.push_back(t.has_value());
  auto e = co_await op->remove_empty_directory(inner);
  seen.results.push_back(e.has_value());
  op->record_modified_time(*context, keep, 5);
  seen.modified = op->modified();
  seen.recorded = op->recorded_modified_times()->take().size();
  seen.floor = co_await op->clock_floor(context);
  auto f = co_await op->finalize();
  seen.results.push_back(f.has_value());
  co_return seen;
}

// Both calls go to one operation, one after the other, so the second finds the value that the
// first left there.
boost::asio::awaitable<std::pair<uint64_t, uint64_t>> two_floors(SharedContext context) {
  auto begun = co_await context->filesystem->begin_operation();
  auto op = std::move(*begun);
  const uint64_t first = co_await op->clock_floor(context);
  const uint64_t second = co_await op->clock_floor(context);
  co_return std::pair{first, second};
}

using repository::error::RepositoryError;

// The operation is handed out before the outcome is chosen, so the caller can examine it after a
// failing body as well as after a successful one.
boost::asio::awaitable<std::expected<int, RepositoryError>> body_answer(SharedOperation op, bool fail,
                                                                        SharedOperation* kept) {
  *kept = op;
  if (fail) co_return std::unexpected(RepositoryError::internal("body failed"));
  co_return 42;
}

// Times come out in whole milliseconds, rounded down: 2 s and 5,000,000 ns give 2005, while 2 s
// and 999,999 ns give 2000. A time before the epoch becomes 0, since mtime is unsigned. The
// executable flag follows the owner bit, so 0744 sets it and 0644 does not.
TEST(FileInfoFromStat, RegularFilesDirectoriesAndEverythingElse) {
  struct Case {
    const char* name;
    Stat stat;
    FileInfo want;
  } cases[] = {
      {"file 0644", Stat{FileKind::File, 3, FileTime{2, 5'000'000}, S_IFREG | 0644}, FileInfo::file(false, 3, 2005)},
      {"file 0744", Stat{FileKind::File, 3, FileTime{2, 999'999}, S_IFREG | 0744}, FileInfo::file(true, 3, 2000)},
      {"no mode", Stat{FileKind::File, 7, FileTime{1, 0}, std::nullopt}, FileInfo::file(std::nullopt, 7, 1000)},
      {"before the epoch", Stat{FileKind::File, 1, FileTime{-5, 0}, S_IFREG | 0600}, FileInfo::file(false, 1, 0)},
      {"directory", Stat{FileKind::Directory, 4096, FileTime{1, 0}, S_IFDIR | 0755}, FileInfo::directory()},
      {"fifo", Stat{FileKind::Other, 0, FileTime{1, 0}, S_IFIFO | 0644}, FileInfo::not_exist()},
      {"socket", Stat{FileKind::Other, 0, FileTime{1, 0}, S_IFSOCK | 0644}, FileInfo::not_exist()},
  };
  for (const auto& c : cases) EXPECT_EQ(FileInfo::from_stat(c.stat), c.want) << c.name;
}

// Only a file with an absent mode matches both values. A directory or a missing path acts like
// something not executable: the directory differs from an executable node, and the missing path
// agrees with a node that is not.
TEST(FileInfoModeDiffers, AnUnknownModeNeverDiffers) {
  struct Case {
    FileInfo info;
    bool node_executable;
    bool differs;
  } cases[] = {
      {FileInfo::file(true, 1, 1), true, false},
      {FileInfo::file(true, 1, 1), false, true},
      {FileInfo::file(false, 1, 1), true, true},
      {FileInfo::file(false, 1, 1), false, false},
      {FileInfo::file(std::nullopt, 1, 1), true, false},
      {FileInfo::directory(), true, true},
      {FileInfo::not_exist(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.info.mode_differs_from(c.node_executable), c.differs)
        << c.info.debug_string() << " " << c.node_executable;
  }
}

TEST(FileInfoDebug, NamesTheVariantAndFields) {
  EXPECT_EQ(FileInfo::file(true, 3, 17).debug_string(), "File { executable: Some(true), size: 3, mtime: 17 }");
  EXPECT_EQ(FileInfo::not_exist().debug_string(), "NotExist");
}

// Neither begin_operation call needs a repository context. The refusal arrives as an error value,
// not as an exception or a null operation.
TEST(Providers, TheInvalidProviderRefusesAndTheOsProviderAlwaysBegins) {
  auto refused = run_command(invalid_filesystem_provider::InvalidFilesystemProvider().begin_operation());
  // This must be an ASSERT, because error() may only be called on a result that holds no value.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Attempting a filesystem operation on an invalid filesystem provider");

  test_support::TempDir dir;
  os::OsFilesystem provider(dir.path());
  EXPECT_FALSE(provider.holds_whole_revisions());
  auto begun = run_command(provider.begin_operation());
  ASSERT_TRUE(begun);
  EXPECT_FALSE((*begun)->holds_whole_revisions());
  EXPECT_FALSE((*begun)->dry_run());
}

TEST(Operation, FinalizeSucceedsOnceOnly) {
  test_support::TempDir dir;
  // The provider is a temporary that is gone after this statement, so both finalize calls run on
  // an operation that has outlived it.
  auto op = *run_command(os::OsFilesystem(dir.path()).begin_operation());
  EXPECT_TRUE(run_command(op->finalize()));
  auto again = run_command(op->finalize());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Operation already finalized");
}

// Every change of a dry run succeeds and leaves the tree as it was.
TEST(Operation, ADryRunTouchesNothing) {
  test_support::TempDir dir;
  touch_file(dir / "keep", "old");
  // The nested directory gives remove_recursive and remove_empty_directory real targets, so their
  // success cannot come from having nothing to remove.
  stdfs::create_directories(dir / "tree" / "inner");
  ::chmod((dir / "keep").c_str(), 0644);
  auto context = context_at(dir.path());

  // The flag belongs to the command and not to the provider or the context, which are the same as
  // in a real run.
  Seen seen = run_command(dry_run_body(context), /*dry_run=*/true);
  EXPECT_TRUE(seen.dry_run);
  EXPECT_EQ(seen.results, std::vector<bool>(9, true));
  EXPECT_FALSE(seen.modified);
  // A time was handed to record_modified_time in the body, so a count of zero shows that the dry
  // run dropped it.
  EXPECT_EQ(seen.recorded, 0u);
  EXPECT_EQ(seen.floor, 0u);
  EXPECT_EQ(read_provider_file(dir / "keep"), "old");
  struct ::stat st {};
  ::stat((dir / "keep").c_str(), &st);
  // The mode was set explicitly above, so the umask plays no part here, and a make_executable that
  // reached the disk would show as a changed bit.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const char* absent : {"made", "moved", "copy", ".vorn/mtime-probe"})
    EXPECT_FALSE(stdfs::exists(dir / absent)) << absent;
  EXPECT_TRUE(stdfs::exists(dir / "tree" / "inner"));
}

// The mark is set before the change is attempted, so modified() means that a change was tried, not
// that one succeeded.
TEST(Operation, AFailedChangeStillMarksTheOperationModified) {
  test_support::TempDir dir;
  auto op = *run_command(os::OsFilesystem(dir.path()).begin_operation());
  EXPECT_FALSE(run_command(op->remove_empty_directory(rel_path("absent"))));
  EXPECT_TRUE(op->modified());
}

// The path is recorded in mixed case and its key compared with that of the lower-case spelling, so
// both spellings share one entry. The key also depends on the context's instance id.
TEST(Operation, RecordedTimesKeepTheKeyOfTheCaseFoldedPath) {
  test_support::TempDir dir;
  auto context = context_at(dir.path());
  auto op = *run_command(context->filesystem->begin_operation());
  op->record_modified_time(*context, rel_path("Docs/A.txt"), 42);
  auto taken = op->recorded_modified_times()->take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].time, 42u);
  EXPECT_EQ(taken[0].key, state::file_modified_time_key(context->instance_id, rel_path("docs/a.txt")));
}

// The floor is stamped once however many tasks ask, and the probe is gone.
TEST(Operation, TheClockFloorIsStampedOncePerOperation) {
  test_support::TempDir dir;
  stdfs::create_directories(dir / ".vorn");
  // A probe file that already exists must neither stop the stamp nor survive it.
  touch_file(dir / ".vorn" / "mtime-probe", "left over by a crash");
  auto context = context_at(dir.path());
  std::atomic<int> probes{0};
  vorn_io::testing::FaultHooks hooks;
  // The hook counts only opens of the probe and passes every call on to the real function, so the
  // stamp still works on disk. The counter is atomic, so it stays right whichever thread performs
  // the open.
  hooks.open = [&](const char* p, int f, mode_t m) {
    if (std::string_view(p).ends_with("mtime-probe")) probes.fetch_add(1);
    return vorn_io::testing::FaultHooks::real().open(p, f, m);
  };

  auto [first, second] = run_command(two_floors(context));
  EXPECT_GT(first, 0u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(probes.load(), 1);
  EXPECT_FALSE(stdfs::exists(dir / ".vorn" / "mtime-probe"));

  // A failed stamp is no error: the floor is 0 and recording is off.
  hooks.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
    // The hook stands in for the system call, so it has to set errno itself: the return value of
    // -1 says only that the write failed, not why.
    errno = EIO;
    return -1;
  };
  // This call begins a new operation, which has no floor yet. Reusing the earlier one would return
  // its stored value and never reach the failing write.
  auto failed = run_command(two_floors(context));
  EXPECT_EQ(failed.first, 0u);
}

TEST(WithOperation, FinalizesAfterTheBodyWhateverItsOutcome) {
  test_support::TempDir dir;
  auto context = context_at(dir.path());
  for (bool fail : {false, true}) {
    SharedOperation kept;
    // The lambda captures by reference, which holds because run_command finishes the whole
    // coroutine before this statement ends and the captured variables outlive it.
    auto result = run_command(with_operation<int, RepositoryError>(
        context, [&](SharedOperation op) { return body_answer(std::move(op), fail, &kept); }));
    if (fail) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), "body failed");
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, 42);
    }
    ASSERT_TRUE(kept);
    // An operation can be finalized once, so a failure here proves that the frame has already done
    // it, in the failing round too.
    EXPECT_FALSE(run_command(kept->finalize())) << "already finalized by the frame";
  }

  auto invalid = std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
      ContextPaths{dir.path(), dir / ".vorn"}, nullptr, nullptr, {}, {}, RemoteState::no_remote(), nullptr,
      std::make_shared<invalid_filesystem_provider::InvalidFilesystemProvider>()));
  // Stays null unless the body runs, which makes it the evidence that a refused begin skips the
  // body altogether.
  SharedOperation never;
  auto refused = run_command(with_operation<int, RepositoryError>(
      invalid, [&](SharedOperation op) { return body_answer(std::move(op), false, &never); }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().to_string(),
      "Failed to start filesystem operation: Attempting a filesystem operation on an invalid filesystem provider");
  EXPECT_FALSE(never);
}

// Each path adds two answers, conflicted first and then diffable, so five paths give ten entries.
// An error becomes an empty optional, which keeps it distinct from a plain false.
boost::asio::awaitable<std::vector<std::optional<bool>>> infer_answers(SharedContext context,
                                                                       std::vector<std::string> paths) {
  auto begun = co_await context->filesystem->begin_operation();
  auto op = std::move(*begun);
  std::vector<std::optional<bool>> answers;
  for (const auto& p : paths) {
    auto conflicted = co_await infer_is_conflicted(*op, rel_path(p));
    answers.push_back(conflicted ? std::optional<bool>(*conflicted) : std::nullopt);
    auto diffable = co_await infer_is_diffable(*op, rel_path(p));
    answers.push_back(diffable ? std::optional<bool>(*diffable) : std::nullopt);
  }
  auto f = co_await op->finalize();
  (void)f;
  co_return answers;
}

TEST(Operation, InfersConflictsAndDiffabilityOfWorkingFiles) {
  test_support::TempDir dir;
  touch_file(dir / "conflicted.txt", "a\n<<<<<<< ours\nb\n");
  touch_file(dir / "plain.txt", "a\nb\n");
  // The bytes before the marker end in a newline, so the marker starts a line of its own. The
  // expected false therefore shows that it is not counted in a file that is not text.
  touch_file(dir / "image.png", std::string("\x89PNG\r\n\x1a\n", 8) + "<<<<<<< ours\n");
  stdfs::create_directory(dir / "folder");
  auto answers = run_command(
      infer_answers(context_at(dir.path()), {"conflicted.txt", "plain.txt", "image.png", "absent.txt", "folder"}));
  using A = std::optional<bool>;
  const std::vector<A> expected{
      A(true),  A(true),   // markers, text
      A(false), A(true),   // text without markers
      A(false), A(false),  // the first line is not UTF-8; not text
      A(false), A(false),  // missing: neither, and no error
      A(false), A(false),  // a directory cannot be opened as content
  };
  // No expected entry is empty, so this comparison also requires that none of the ten checks
  // returned an error.
  EXPECT_EQ(answers, expected);
}

}  // namespace
}  // namespace vorn_revision::fs::filesystem_provider
