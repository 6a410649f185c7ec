/*
 * Checks the file hashing calls against sha256_of taken over the same bytes in memory, so a fault
 * in the reading shows as a different digest. Files are written into temporary folders and hashed
 * by path, through an open descriptor, in the background, or while a simulated store reports its
 * writes. Failures are expected as error values with a particular errc, not as exceptions. Two of
 * the tests narrow the calling thread's processor affinity to compare hashing on one processor
 * with hashing on all those given, and put the saved mask back at the end.
 */
#include "src/core/checkpoints/vorn/hashing.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <stop_token>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine_test_support.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-storage/src/write_watch.h"
#include "vorn/src/file/file.h"

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

namespace fs = std::filesystem;

// Both hashes are constructed before either result is asked for, so a missing file must not fail
// the construction: its error is held until get() hands it over.
TEST(CheckpointCommit, ABackgroundHashGivesTheFileHashOrItsReadError) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "scene.blend";
  const std::string bytes(200'000, 'q');
  put(file, bytes);
  BackgroundHash present(file);
  BackgroundHash missing(dir.path() / "none.blend");
  EXPECT_EQ(present.get(), sha256_of(bytes));
  auto failed = missing.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
  { BackgroundHash untaken(file); }  // stops and lets go of the file without being asked
  // Hashing the file once more shows that dropping a BackgroundHash without calling get() leaves
  // the file readable and unchanged.
  EXPECT_EQ(sha256_file(file), sha256_of(bytes));
}

// Files around the read-ahead's block size and its ring of blocks, hashed
// as one piece of memory hashes them; the descriptor's offset is left alone.
TEST(CheckpointCommit, AnOpenFileHashCoversEveryBlockOnce) {
  constexpr std::size_t kBlock = 1 << 20;
  const struct {
    const char* name;
    std::size_t size;
  } cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"a block short of a byte", kBlock - 1},
      {"one block", kBlock},
      {"a block and a byte", kBlock + 1},
      {"more blocks than the ring holds", 9 * kBlock + 7},
      {"whole blocks past the ring", 12 * kBlock},
  };
  test_support::TempDir dir;
  // One buffer serves all the cases, which view a prefix of it, so it must be at least as long as
  // the largest, 12 blocks.
  std::string bytes(12 * kBlock + 7, '\0');
  // A xorshift generator with a fixed seed gives the same bytes on each run. The seed must not be
  // zero, as zero would stay zero through all three steps. Varied bytes make blocks differ, so one
  // read twice or out of order changes the digest.
  std::uint64_t state = 88172645463325252ull;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  cpu_set_t given;
  CPU_ZERO(&given);
  ASSERT_EQ(::sched_getaffinity(0, sizeof given, &given), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the lowest processor the thread is already allowed, rather than processor 0, which a
  // restricted environment may not grant.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &given)) {
      CPU_SET(cpu, &one);
      break;
    }
  // With one processor the hash reads every block itself.
  for (const bool alone : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (alone ? " on one processor" : ""));
      // A pid of 0 means the calling thread, and threads it starts afterwards inherit the mask, so
      // it has to be set before the hash begins.
      ASSERT_EQ(::sched_setaffinity(0, sizeof(cpu_set_t), alone ? &one : &given), 0);
      const std::string_view content(bytes.data(), c.size);
      const fs::path file = dir.path() / "scene.blend";
      put(file, content);
      EXPECT_EQ(sha256_file(file), sha256_of(content));
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // Starts from the middle of the file: for a block and a byte that is offset 524288. A hash
      // that read from the current offset would miss the first half, and one that moved the offset
      // would be caught below.
      ASSERT_EQ(::lseek(fd, static_cast<off_t>(c.size / 2), SEEK_SET), static_cast<off_t>(c.size / 2));
      auto digest = sha256_open_file(fd);
      // Seeking by 0 from the current position reports the offset without moving it. EXPECT rather
      // than ASSERT lets the test go on to close the descriptor.
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.size / 2));
      ::close(fd);
      ASSERT_TRUE(digest.has_value()) << digest.error().message();
      EXPECT_EQ(digest->hex, sha256_of(content));
      EXPECT_EQ(digest->bytes, c.size);
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof given, &given), 0);
}

// A file's SHA-256 taken again from a digest's chain, on one processor and
// on all: the file as it was hashed has it, one changed in any block, or
// longer or shorter by a byte, has not; a digest kept without its chain,
// or a file that cannot be read, gives no answer.
TEST(CheckpointCommit, AFilesHashTakenAgainFromItsDigestsChainTellsAnyChangedByte) {
  constexpr std::size_t kBlock = 1 << 20;
  std::string bytes(9 * kBlock + 7, '\0');
  std::uint64_t state = 2463534242ull;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  // Takes the string by value, so the caller's bytes stay as they were; flipping the lowest bit
  // gives a different byte whatever it held.
  const auto flipped = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  const struct Size {
    const char* name;
    std::size_t size;
  } sizes[] = {{"empty", 0},
               {"one byte", 1},
               {"one block", kBlock},
               {"a block and a byte", kBlock + 1},
               {"blocks and a short one", 9 * kBlock + 7},
               {"whole blocks", 9 * kBlock}};
  struct Change {
    const char* name;
    std::function<std::string(const std::string&)> make;  // none: nothing to change in a file this small
    // Rows are skipped for sizes under this. The second-block flip touches index kBlock + 1 and so
    // needs kBlock + 2 bytes, which leaves out the file of a block and a byte.
    std::size_t least = 0;                                // the size a change needs
  };
  const Change changes[] = {
      {"as hashed", [](const std::string& s) { return s; }},
      {"its first byte flipped", [&](const std::string& s) { return flipped(s, 0); }, 1},
      {"a byte flipped in its second block", [&](const std::string& s) { return flipped(s, kBlock + 1); }, kBlock + 2},
      {"a byte flipped in its last block", [&](const std::string& s) { return flipped(s, s.size() - 1); }, 1},
      {"a byte longer", [](const std::string& s) { return s + "x"; }},
      {"a byte shorter", [](const std::string& s) { return s.substr(0, s.size() - 1); }, 1},
  };
  cpu_set_t given;
  CPU_ZERO(&given);
  ASSERT_EQ(::sched_getaffinity(0, sizeof given, &given), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &given)) {
      CPU_SET(cpu, &one);
      break;
    }
  test_support::TempDir dir;
  const fs::path file = dir.path() / "scene.blend";
  for (const bool alone : {false, true})
    for (const auto& size : sizes)
      for (const auto& change : changes) {
        if (size.size < change.least) continue;
        SCOPED_TRACE(std::string(size.name) + ", " + change.name + (alone ? ", on one processor" : ""));
        ASSERT_EQ(::sched_setaffinity(0, sizeof(cpu_set_t), alone ? &one : &given), 0);
        const std::string hashed(bytes.data(), size.size);
        put(file, hashed);
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto digest = sha256_open_file(fd, {}, Chain::kept);
        ::close(fd);
        ASSERT_TRUE(digest.has_value()) << digest.error().message();
        EXPECT_EQ(digest->hex, sha256_of(hashed)) << "keeping the chain changes nothing of the hash";
        ASSERT_NE(digest->chain, nullptr);
        const std::string now = change.make(hashed);
        put(file, now);
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The answer has two layers: an error means the question could not be settled, while a
        // value of false means the file was read and differs.
        auto again = has_sha256_of(fd, *digest);
        ::close(fd);
        ASSERT_TRUE(again.has_value()) << again.error().message();
        EXPECT_EQ(*again, now == hashed);
      }
  ASSERT_EQ(::sched_setaffinity(0, sizeof given, &given), 0);

  put(file, bytes);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto without = sha256_open_file(fd);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->chain, nullptr);
  // A digest without a chain must be refused with an error, since false would wrongly say that the
  // file had changed.
  auto refused = has_sha256_of(fd, *without);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::invalid_argument);
  auto kept = sha256_open_file(fd, {}, Chain::kept);
  ::close(fd);
  ASSERT_TRUE(kept.has_value());
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The digest passed here has its chain, so the error can come from reading the folder and not
  // from a missing chain.
  auto unreadable = has_sha256_of(folder, *kept);
  ::close(folder);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), std::errc::is_a_directory);
}

TEST(CheckpointCommit, AStoppedOrUnreadableFileGivesNoHash) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "scene.blend";
  put(file, std::string(3 << 20, 'q'));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::stop_source stop;
  // The stop is requested before the hash starts, so the result does not depend on how fast the
  // file is read.
  stop.request_stop();
  auto stopped = sha256_open_file(fd, stop.get_token());
  ::close(fd);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), std::errc::operation_canceled);
  // A folder opens but cannot be read.
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  auto unreadable = sha256_open_file(folder);
  ::close(folder);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), std::errc::is_a_directory);
}

// A hash taken as the store writes a file covers the last pass of a write
// that ended whole, and only while the file shows what the store left: a
// file the store wrote again from nothing is hashed from its first byte.
TEST(CheckpointCommit, AHashAsWrittenIsOfTheLastWholePassOfTheFileTheStoreLeft) {
  enum class After { nothing, failed, appended, rewritten_once_covered };
  // left is what left_at must answer once watching has stopped; error is looked at only where left
  // is true, and none there means the hash must match the second content.
  struct Case {
    const char* name;
    After after;
    bool left;
    std::optional<std::errc> error;  // of the hash, once covered
  };
  const Case cases[] = {
      {"written again from nothing", After::nothing, true, std::nullopt},
      {"the write failed", After::failed, false, std::nullopt},
      {"appended to once the store left it", After::appended, false, std::nullopt},
      {"rewritten once covered", After::rewritten_once_covered, true, std::errc::resource_unavailable_try_again},
  };
  const std::string first(3u << 20, 'a');
  // Longer, and not of whole mebibytes: the last block read back is short.
  std::string second((3u << 20) + 12345, 'b');
  // One odd byte makes the first mebibyte unlike the later ones, so blocks hashed in the wrong
  // order would give another digest.
  second[12345] = 'x';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path file = dir.path() / "scene.blend";
    put(file, first);
    HashAsWritten as_written(file);
    // The test plays the store's part by calling the watcher itself. HashAsWritten has to exist
    // first, as the watcher is looked up by the file's path.
    auto watcher = vorn_storage::write_watch::watcher_of(file);
    ASSERT_NE(watcher, nullptr);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A first pass reports 1 MiB while the file still holds the old content. The second started()
    // must discard whatever was hashed of it, or bytes of 'a' would end up in the digest.
    watcher->started(fd, first.size());
    watcher->written(1u << 20);
    // The second content is longer than the first, 3158073 bytes against 3145728, so writing from
    // offset 0 replaces all of it without truncating.
    ASSERT_EQ(::pwrite(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
    watcher->started(fd, second.size());
    // written() is given the running total and not the size of the latest piece: 2 MiB here, then
    // the full length.
    watcher->written(2u << 20);
    watcher->written(second.size());
    watcher->ended(c.after != After::failed);
    ::close(fd);
    as_written.stop_watching();
    EXPECT_EQ(vorn_storage::write_watch::watcher_of(file), nullptr);
    if (c.after == After::appended) std::ofstream(file, std::ios::binary | std::ios::app) << "more";
    EXPECT_EQ(as_written.left_at(file), c.left);
    if (!c.left) continue;
    ASSERT_TRUE(as_written.covers(file));
    EXPECT_FALSE(as_written.covers(dir.path() / "missing.blend"));
    if (c.after == After::rewritten_once_covered) {
      put(file, std::string(second.size(), 'c'));
      // The rewrite keeps the same size, so size alone cannot reveal it. Setting a far-off
      // modification time makes the change visible even if both writes fell within one tick of the
      // file system's clock.
      const timespec later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    }
    auto& recorder = fakes::ReportRecorder::get();
    // Clearing the recorder here limits the count below to lines logged from get() onwards.
    recorder.clear();
    auto hash = as_written.get();
    if (c.error) {
      ASSERT_FALSE(hash.has_value());
      EXPECT_EQ(hash.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    EXPECT_EQ(*hash, sha256_of(second));
    // Taken as the bytes were told written, not by reading the file whole at the end.
    const auto lines = recorder.targeted_log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "DEBUG app_lib::core::checkpoints::vorn::engine [checkpoints] " + file.string() +
                             " was not followed as it was written; hashing it whole"),
              0);
  }
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
