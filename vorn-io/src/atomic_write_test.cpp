// The atomic segmented write of the driver (write_file_segments_atomic).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/open_descriptors.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/allocator/growvec.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/driver.h"
#include "vorn-io/src/test_hooks.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn_io::driver;
using vorn_base::io_error::ErrorKind;
using vorn_base::testing::eventually;
using vorn_base::testing::run_async;
using vorn_io::buffer::BufferList;
using vorn_io::testing::FaultHooks;

// Truncation lets a write reuse a leftover temp file; the exclusive test below passes create_new
// instead.
const OpenOptions kReplace{.write = true, .create = true, .truncate = true};

// A file that cannot be opened reads as an empty string, so tests that expect empty content must
// check existence separately.
std::string read_whole_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement.
void write_whole_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

BufferList list_of(const std::vector<std::string>& parts) {
  BufferList list;
  for (const auto& p : parts)
    list.buffers.push_back(Bytes::copy_from({reinterpret_cast<const uint8_t*>(p.data()), p.size()}));
  return list;
}

// Both the file and its directory pass through the same fsync hook; this tells the two apart. A
// failing fstat counts as not a directory.
bool is_directory_fd(int fd) {
  struct ::stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

class VornAtomicWrite : public ::testing::Test {
 protected:
  // Runs one write from temp to target to its end and returns its result. Syncing is off by
  // default, so a test that needs fsync to be reached must ask for it.
  auto write(BufferList list, bool sync = false, OpenOptions options = kReplace) {
    return run_async(
        io().write_file_segments_atomic(std::move(list), vorn_io::buffer::NoHolder{}, temp, target, options, sync));
  }
  static IoDriver& io() { return IoDriver::global(); }

  // Must be declared before temp and target, whose initialisers build their paths from it.
  test_support::TempDir tmp;
  fs::path temp = tmp / "index_00.tmp";
  fs::path target = tmp / "index_00";
};

TEST_F(VornAtomicWrite, SegmentsBackToBack) {
  // The old content is 11 bytes and the new one 10, so a tail left over from the old file would
  // show up in the comparison.
  write_whole_file(target, "old content");
  ASSERT_TRUE(write(list_of({"head", "", "er", "", "body"})).has_value());
  EXPECT_EQ(read_whole_file(target), "headerbody");
  EXPECT_FALSE(fs::exists(temp));

  // A list without segments still goes through the whole replacement: the ten bytes written above
  // give way to an empty file.
  ASSERT_TRUE(write(BufferList{}).has_value());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(VornAtomicWrite, ManySegmentsTakeOneCallPer1024) {
  FaultHooks hooks;
  // Atomic because the hook runs on a pool thread while the test reads the counter from its own.
  std::atomic<int> calls{0};
  hooks.pwritev = [&](int fd, const iovec* v, int n, off_t o) {
    calls++;
    // Linux refuses a vectored call with more than 1024 entries, so 3000 segments have to be split
    // into 1024 + 1024 + 952.
    EXPECT_LE(n, 1024);
    return FaultHooks::real().pwritev(fd, v, n, o);
  };
  std::vector<std::string> parts;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    parts.push_back(std::to_string(i) + ",");
    want += parts.back();
  }
  ASSERT_TRUE(write(list_of(parts)).has_value());
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(read_whole_file(target), want);
}

TEST_F(VornAtomicWrite, ShortWritesContinueInsideASegment) {
  FaultHooks hooks;
  // Takes at most 3 bytes of the first entry per call, so "abcdefgh" needs calls of 3, 3 and 2
  // bytes, each at an advanced offset. An empty segment must not lead the vector: this hook would
  // then write 0 bytes, which counts as a refused write.
  hooks.pwritev = [](int fd, const iovec* v, int, off_t o) {
    iovec part{v[0].iov_base, std::min<size_t>(v[0].iov_len, 3)};
    return FaultHooks::real().pwritev(fd, &part, 1, o);
  };
  ASSERT_TRUE(write(list_of({"abcdefgh", "ij", "", "klmnopq"})).has_value());
  EXPECT_EQ(read_whole_file(target), "abcdefghijklmnopq");
}

TEST_F(VornAtomicWrite, ChunkedVectorsAsSegments) {
  using vorn_base::allocator::growvec::GrowVec;
  // The header lives inside the object and moves with it, while the index supplies its own
  // segments. Spans therefore have to be taken after the value reached its final place, since
  // earlier ones would point into the moved-from Bucket.
  struct Bucket {
    std::array<uint8_t, 16> header{};
    GrowVec<uint32_t, 32> index;
    std::vector<std::span<const uint8_t>> byte_segments() const {
      std::vector<std::span<const uint8_t>> out{std::span<const uint8_t>(header)};
      for (auto s : index.byte_segments()) out.push_back(s);
      return out;
    }
  };
  Bucket b;
  b.header.fill(0xEE);
  for (uint32_t i = 0; i < 100; ++i) b.index.push(i);
  ASSERT_TRUE(run_async(io().write_file_segments_atomic(std::move(b), vorn_io::buffer::NoHolder{}, temp, target,
                                                        kReplace, true))
                  .has_value());
  std::string bytes = read_whole_file(target);
  ASSERT_EQ(bytes.size(), 16u + 400u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xEE);
  uint32_t last;
  // The last value starts at 16 + 99 * 4 = 412 of 416 bytes. It is copied out because a position
  // in a string has no guaranteed alignment for uint32_t.
  std::memcpy(&last, bytes.data() + 16 + 99 * 4, 4);
  EXPECT_EQ(last, 99u);
}

// Each fault strikes before the new content can take the target's name, so the old content must
// survive and the temp file must be removed.
TEST_F(VornAtomicWrite, FailuresLeaveTheTargetUntouched) {
  struct Case {
    const char* name;
    std::function<void(FaultHooks&)> inject;
    ErrorKind kind;
  } cases[] = {
      {"write fails",
       [](FaultHooks& h) {
         h.pwritev = [](int, const iovec*, int, off_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         };
       },
       ErrorKind::StorageFull},
      {"device takes nothing",
       [](FaultHooks& h) { h.pwritev = [](int, const iovec*, int, off_t) -> ssize_t { return 0; }; },
       ErrorKind::WriteZero},
      {"file sync fails",
       [](FaultHooks& h) {
         // Directory syncs go to the real call, so the failure can only come from syncing the file
         // itself, ahead of the rename.
         h.fsync = [](int fd) {
           if (is_directory_fd(fd)) return FaultHooks::real().fsync(fd);
           errno = EIO;
           return -1;
         };
       },
       ErrorKind::Uncategorized},
      {"rename fails",
       [](FaultHooks& h) {
         // By now the content is written and synced, so this case checks the cleanup of a complete
         // temp file.
         h.rename = [](const char*, const char*) {
           errno = EXDEV;
           return -1;
         };
       },
       ErrorKind::CrossesDevices},
  };
  for (const Case& c : cases) {
    write_whole_file(target, "old");
    // Created anew in each round, so a case runs with its own fault and none from the case before.
    FaultHooks hooks;
    c.inject(hooks);
    // The sync flag is needed here: without it no fsync is issued and the file sync case would
    // succeed.
    auto r = write(list_of({"new content"}), true);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(read_whole_file(target), "old") << c.name;
    EXPECT_FALSE(fs::exists(temp)) << c.name;
  }
}

TEST_F(VornAtomicWrite, WriteZeroMessage) {
  FaultHooks hooks;
  // A return of 0 sets no errno, so the message has to come from the driver and not from the
  // system.
  hooks.pwritev = [](int, const iovec*, int, off_t) -> ssize_t { return 0; };
  auto r = write(list_of({"x"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "file refused further writes");
}

TEST_F(VornAtomicWrite, SyncFlagFlushesFileAndDirectory) {
  FaultHooks hooks;
  std::atomic<int> file_syncs{0}, dir_syncs{0};
  hooks.fsync = [&](int fd) {
    (is_directory_fd(fd) ? dir_syncs : file_syncs)++;
    return FaultHooks::real().fsync(fd);
  };
  // Counted together with fsync on the file, so the test accepts either call for flushing the
  // data.
  hooks.fdatasync = [&](int fd) {
    file_syncs++;
    return FaultHooks::real().fdatasync(fd);
  };
  ASSERT_TRUE(write(list_of({"a"}), false).has_value());
  EXPECT_EQ(file_syncs.load() + dir_syncs.load(), 0);
  ASSERT_TRUE(write(list_of({"b"}), true).has_value());
  // Exactly one sync each: the file for its content, the directory for the rename.
  EXPECT_EQ(file_syncs.load(), 1);
  EXPECT_EQ(dir_syncs.load(), 1);
}

// The directory can only be synced once the rename has changed it, so this error does not mean
// that the old content is still there. Callers must not read every failure as an untouched target.
TEST_F(VornAtomicWrite, FailedDirectorySyncIsReportedAfterTheRename) {
  write_whole_file(target, "old");
  FaultHooks hooks;
  hooks.fsync = [](int fd) {
    if (!is_directory_fd(fd)) return FaultHooks::real().fsync(fd);
    errno = EIO;
    return -1;
  };
  auto r = write(list_of({"new"}), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().raw_os_error(), EIO);
  EXPECT_EQ(read_whole_file(target), "new");  // the rename stays done
  EXPECT_FALSE(fs::exists(temp));
  // Without the sync flag the directory is not synced, so nothing can fail.
  EXPECT_TRUE(write(list_of({"newer"}), false).has_value());
}

TEST_F(VornAtomicWrite, ExclusiveCreationKeepsALeftover) {
  write_whole_file(target, "old");
  write_whole_file(temp, "leftover");
  // With create_new the open fails on an existing temp file. That file belongs to someone else, so
  // the error path must not delete it, unlike a temp file that this write created.
  auto r = write(list_of({"new"}), false, OpenOptions{.write = true, .create_new = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_whole_file(temp), "leftover");
  EXPECT_EQ(read_whole_file(target), "old");
}

// A regular file cannot be renamed over a directory, which the system reports as EISDIR. The temp
// file has been written by then and must go.
TEST_F(VornAtomicWrite, DirectoryAsTargetFailsTheRename) {
  fs::create_directory(target);
  auto r = write(list_of({"new"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::IsADirectory);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::is_directory(target));
}

// A holder that notes, when it goes, whether the target already had its new content.
struct Witness {
  fs::path target;
  std::shared_ptr<std::atomic<int>> seen;  // 0: not released, 1: released after the rename, 2: before
  Witness(fs::path t, std::shared_ptr<std::atomic<int>> s) : target(std::move(t)), seen(std::move(s)) {}
  // Moving empties the source's pointer, so moved-from witnesses stay silent and only the last
  // owner reports.
  Witness(Witness&& o) noexcept : target(std::move(o.target)), seen(std::move(o.seen)) {}
  ~Witness() {
    // Reads the target at the moment of release: "replaced" gives 1, while the old content, seen
    // if the holder went before the rename, gives 2.
    if (seen) *seen = read_whole_file(target) == "replaced" ? 1 : 2;
  }
};

TEST_F(VornAtomicWrite, CallerThatStopsWaitingStillGetsTheFileReplacedAndTheHolderReleasedLast) {
  write_whole_file(target, "old");
  auto seen = std::make_shared<std::atomic<int>>(0);
  FaultHooks hooks;
  std::atomic<bool> in_job{false};
  std::atomic<bool> go{false};
  // Holds the job inside its first write until go is set, which gives the test time to destroy the
  // waiting side in the middle of the job.
  hooks.pwritev = [&](int fd, const iovec* v, int n, off_t o) {
    in_job = true;
    while (!go) std::this_thread::yield();
    return FaultHooks::real().pwritev(fd, v, n, o);
  };
  {
    boost::asio::io_context ctx;
    BufferList content = list_of({"replaced"});
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          co_await io().write_file_segments_atomic(std::move(content), Witness(target, seen), temp, target, kReplace,
                                                   true);
        },
        boost::asio::detached);
    // One handler is enough. Calling run() would wait for the coroutine, which cannot finish while
    // the hook waits for go.
    ctx.run_one();  // starts the write; the job is now queued or running
    ASSERT_TRUE(eventually([&] { return in_job.load(); }));
  }  // the context and the waiting coroutine are gone
  // Set only after the context is destroyed, so the rest of the write, rename included, runs with
  // nobody waiting.
  go = true;
  // This wait also keeps in_job and go alive until the hook that refers to them has returned.
  ASSERT_TRUE(eventually([&] { return seen->load() != 0; }));
  EXPECT_EQ(seen->load(), 1);
  EXPECT_EQ(read_whole_file(target), "replaced");
}

}  // namespace

// The file a write replaces stays held through the rename, so a file system
// that frees replaced blocks inside the rename (and discards them there)
// does not make the write wait for that; it is let go once the rename is
// done, whether the rename worked or not. Holding it neither needs read
// access nor blocks on a fifo, and a link in the target's place is replaced
// without touching what it points to.
TEST_F(VornAtomicWrite, TheReplacedFileIsHeldThroughTheRenameAndLetGoAfter) {
  enum class Old { file, unreadable_file, fifo, link, directory, none };
  struct Case {
    Old old;
    bool replaced;  // the rename succeeds
  };
  for (const Case& c : {Case{Old::file, true}, Case{Old::unreadable_file, true}, Case{Old::fifo, true},
                        Case{Old::link, true}, Case{Old::directory, false}, Case{Old::none, true}}) {
    SCOPED_TRACE(static_cast<int>(c.old));
    // Clears what the round before left, whatever its type; otherwise mkfifo, for one, would fail
    // on the existing name.
    fs::remove_all(target);
    const fs::path pointee = tmp / "pointee";
    write_whole_file(pointee, "pointee");
    switch (c.old) {
      case Old::file: write_whole_file(target, "old"); break;
      case Old::unreadable_file:
        write_whole_file(target, "old");
        // Without permission bits an ordinary user cannot open the file for reading, yet the write
        // must still be able to hold it.
        fs::permissions(target, fs::perms::none);
        break;
      case Old::fifo: ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); break;
      case Old::link: fs::create_symlink(pointee, target); break;
      case Old::directory: fs::create_directory(target); break;
      case Old::none: break;
    }
    struct ::stat old {};
    // lstat records the link itself and not its pointee. With Old::none it fails, and the
    // descriptor checks below are skipped.
    const bool existed = ::lstat(target.c_str(), &old) == 0;
    FaultHooks hooks;
    // Stays at -1 if the hook does not count, so a rename that was never reached cannot pass for
    // one held descriptor.
    std::atomic<int> held_at_rename{-1};
    hooks.rename = [&](const char* from, const char* to) {
      // Counts before the real rename runs, while the old file still has its name.
      if (existed) held_at_rename = test_support::descriptors_of(old);
      return FaultHooks::real().rename(from, to);
    };
    auto r = write(list_of({"replaced"}));
    EXPECT_EQ(r.has_value(), c.replaced);
    if (existed && c.old != Old::link) {
      EXPECT_EQ(held_at_rename.load(), 1);
    }
    if (existed) {
      // Polled because the write may return before the old file is released. This holds for the
      // failed rename over a directory too.
      EXPECT_TRUE(eventually([&] { return test_support::descriptors_of(old) == 0; })) << "the replaced file is let go";
    }
    if (c.replaced) {
      EXPECT_EQ(read_whole_file(target), "replaced");
    }
    EXPECT_EQ(read_whole_file(pointee), "pointee");
    EXPECT_FALSE(fs::exists(temp));
  }
}
