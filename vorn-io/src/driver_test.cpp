#include "vorn-io/src/driver.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn_io::driver;
using vorn_base::io_error::ErrorKind;
using vorn_base::testing::run_async;
using vorn_io::buffer::BytesMut;
using vorn_io::stat::FileKind;
using vorn_io::testing::FaultHooks;

IoDriver& io() { return IoDriver::global(); }

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes bytes_of(const std::string& s) {
  return Bytes::copy_from({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// A caller's memory, offered as segments of the given sizes.
struct Segments {
  std::vector<std::vector<uint8_t>> parts;
  explicit Segments(std::vector<size_t> sizes) {
    for (size_t n : sizes) parts.emplace_back(n, 0);
  }
  std::vector<std::span<uint8_t>> byte_segments_mut() {
    std::vector<std::span<uint8_t>> out;
    for (auto& p : parts) out.emplace_back(p);
    return out;
  }
  std::string joined() const {
    std::string s;
    for (auto& p : parts) s.append(p.begin(), p.end());
    return s;
  }
};

class VornDriver : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
};

TEST_F(VornDriver, BackendChoice) {
  for (std::optional<std::string_view> quiet :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""), std::optional<std::string_view>("auto"),
        std::optional<std::string_view>("AUTO"), std::optional<std::string_view>("Psync")}) {
    EXPECT_EQ(backend_warning(quiet), std::nullopt);
  }
  EXPECT_EQ(
      backend_warning("Uring"),
      "vorn-io: unsupported VORN_IO_BACKEND \"uring\" (supported: auto, psync); using the probed backend instead");
  EXPECT_EQ(
      backend_warning(" psync"),
      "vorn-io: unsupported VORN_IO_BACKEND \" psync\" (supported: auto, psync); using the probed backend instead");
}

TEST_F(VornDriver, WholeFileReadLimitsAndKinds) {
  std::string exact(8388608, 'x');
  write_text(tmp / "exact", exact);
  write_text(tmp / "over", exact + "y");
  write_text(tmp / "empty", "");
  auto ok = run_async(io().read_file_bytes(tmp / "exact"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 8388608u);

  auto over = run_async(io().read_file_bytes(tmp / "over"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(over.error().to_string(),
            "8388609 bytes exceeds the 8388608 byte whole-file limit; open the file and use read_exact_at or "
            "write_all_at");

  auto dir = run_async(io().read_file_bytes(tmp.path()));
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind(), ErrorKind::IsADirectory);
  EXPECT_EQ(dir.error().to_string(), "is a directory, not a file");

  auto empty = run_async(io().read_file_bytes(tmp / "empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto missing = run_async(io().read_file_bytes(tmp / "missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().raw_os_error(), ENOENT);
}

// A FIFO opened for reading waits for a writer, and a device may never end:
// neither is read whole, and the refusal comes at once.
TEST_F(VornDriver, WholeFileReadRefusesWhatIsNoRegularFileWithoutWaiting) {
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  struct Row {
    const char* name;
    fs::path path;
  };
  const Row rows[] = {{"a FIFO without a writer", tmp / "fifo"}, {"a character device", "/dev/null"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = run_async(io().read_file_bytes(row.path));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(read.error().to_string(), "not a regular file");
  }
  // Nor does the open that reads a record's head wait on either: the store
  // opens its mutable records that way, and a pool thread held on a FIFO
  // would stop every later command.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto head = run_async(io().open_read_head(row.path, OpenOptions::reading(), 16));
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().to_string(), "not a regular file");
  }
  write_text(tmp / "plain", "plain");
  auto plain = run_async(io().read_file_bytes(tmp / "plain"));
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_EQ(str(*plain), "plain");
}

TEST_F(VornDriver, WholeFileReadOfAShrinkingOrGrowingFile) {
  write_text(tmp / "f", std::string(100, 'a'));
  {
    FaultHooks hooks;  // the file is cut after its size was taken
    hooks.pread = [](int fd, void* b, size_t n, off_t o) -> ssize_t {
      if (o >= 60) return 0;
      return FaultHooks::real().pread(fd, b, std::min<size_t>(n, 60 - static_cast<size_t>(o)), o);
    };
    auto shrank = run_async(io().read_file_bytes(tmp / "f"));
    ASSERT_FALSE(shrank.has_value());
    EXPECT_EQ(shrank.error().kind(), ErrorKind::UnexpectedEof);
    EXPECT_EQ(shrank.error().to_string(), "file shrank while reading");
  }
  {
    FaultHooks hooks;  // bytes are appended right after the size was taken
    const fs::path path = tmp / "f";
    hooks.fstat = [path](int fd, struct ::stat* st) {
      int rc = FaultHooks::real().fstat(fd, st);
      std::ofstream(path, std::ios::app) << "more";
      return rc;
    };
    auto grew = run_async(io().read_file_bytes(tmp / "f"));
    ASSERT_TRUE(grew.has_value());
    EXPECT_EQ(str(*grew), std::string(100, 'a'));
  }
}

TEST_F(VornDriver, InterruptedCallsAreRepeatedWhereListed) {
  write_text(tmp / "f", "hello world");
  FaultHooks hooks;
  std::atomic<int> opens{0}, reads{0};
  hooks.open = [&](const char* p, int f, mode_t m) {
    if (opens.fetch_add(1) == 0) {
      errno = EINTR;
      return -1;
    }
    return FaultHooks::real().open(p, f, m);
  };
  hooks.pread = [&](int fd, void* b, size_t n, off_t o) -> ssize_t {
    if (reads.fetch_add(1) % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    return FaultHooks::real().pread(fd, b, std::min<size_t>(n, 3), o);  // short reads as well
  };
  auto data = run_async(io().read_file_bytes(tmp / "f"));
  ASSERT_TRUE(data.has_value()) << data.error().to_string();
  EXPECT_EQ(str(*data), "hello world");
  EXPECT_EQ(opens.load(), 2);

  auto file = run_async(io().open(tmp / "f", OpenOptions::reading()));
  ASSERT_TRUE(file.has_value());
  hooks.preadv = [](int, const iovec*, int, off_t) -> ssize_t {
    errno = EINTR;
    return -1;
  };
  auto vec = run_async(file->read_exact_vectored_at(0, Segments({4})));
  ASSERT_FALSE(vec.has_value());  // a vectored read is tried once
  EXPECT_EQ(vec.error().kind(), ErrorKind::Interrupted);
}

TEST_F(VornDriver, WholeFileWrite) {
  auto st = run_async(io().write_file_bytes(tmp / "empty", Bytes(), false));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->st_size, 0);
  EXPECT_TRUE(fs::exists(tmp / "empty"));

  auto written = run_async(io().write_file_bytes(tmp / "f", bytes_of("content"), true));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->st_size, 7);
  EXPECT_EQ(read_text(tmp / "f"), "content");

  write_text(tmp / "big", "old");
  BytesMut big = BytesMut::with_capacity(8388609);
  big.resize(8388609);
  auto refused = run_async(io().write_file_bytes(tmp / "big", std::move(big).freeze(), false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(read_text(tmp / "big"), "old");
}

TEST_F(VornDriver, PositionalReadsAndWrites) {
  auto file = run_async(io().open(tmp / "f", OpenOptions{.read = true, .write = true, .create = true}));
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  auto back = run_async(file->write_all_at(5, bytes_of("world")));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(str(*back), "world");  // handed back for reuse
  ASSERT_TRUE(run_async(file->clone().write_all_at(0, bytes_of("hello"))).has_value());

  auto head = run_async(file->read_exact_at(2, 6));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(str(*head), "llowor");
  auto none = run_async(file->read_exact_at(100, 0));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto past = run_async(file->read_exact_at(8, 5));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), ErrorKind::UnexpectedEof);
  EXPECT_EQ(past.error().to_string(), "file ended before the requested read length");

  auto holder = std::make_shared<int>(1);
  std::weak_ptr<int> watch = holder;
  ASSERT_TRUE(run_async(file->set_len(3, std::move(holder))).has_value());
  EXPECT_TRUE(watch.expired());
  auto meta = run_async(file->metadata());
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->st_size, 3);
  EXPECT_TRUE(run_async(file->sync_data()).has_value());
}

TEST_F(VornDriver, WritesThatStallOrShortenAreHandled) {
  auto file = run_async(io().open(tmp / "f", OpenOptions{.write = true, .create = true}));
  ASSERT_TRUE(file.has_value());
  FaultHooks hooks;
  hooks.pwrite = [](int fd, const void* b, size_t n, off_t o) {
    return FaultHooks::real().pwrite(fd, b, std::min<size_t>(n, 2), o);
  };
  ASSERT_TRUE(run_async(file->write_all_at(0, bytes_of("abcdefg"))).has_value());
  EXPECT_EQ(read_text(tmp / "f"), "abcdefg");

  hooks.pwrite = [](int, const void*, size_t, off_t) -> ssize_t { return 0; };
  auto stalled = run_async(file->write_all_at(0, bytes_of("x")));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind(), ErrorKind::WriteZero);
  EXPECT_EQ(stalled.error().to_string(), "file refused further writes");

  hooks.fdatasync = [](int) {
    errno = EIO;
    return -1;
  };
  auto sync = run_async(file->sync_data());
  ASSERT_FALSE(sync.has_value());
  EXPECT_EQ(sync.error().raw_os_error(), EIO);
}

TEST_F(VornDriver, VectoredReads) {
  std::string content;
  for (int i = 0; i < 3000; ++i) content += static_cast<char>('a' + i % 26);
  write_text(tmp / "f", content);
  auto file = run_async(io().open(tmp / "f", OpenOptions::reading()));
  ASSERT_TRUE(file.has_value());

  FaultHooks hooks;
  std::atomic<int> calls{0};
  std::atomic<int> widest{0};
  hooks.preadv = [&](int fd, const iovec* v, int n, off_t o) {
    calls++;
    widest = std::max(widest.load(), n);
    return FaultHooks::real().preadv(fd, v, n, o);
  };

  auto empty = run_async(io().read_vectored_at_raw(file->handle(), 0, Segments({}), 0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->second, 0u);
  auto at_end = run_async(io().read_vectored_at_raw(file->handle(), 0, Segments({3, 4}), 7));
  ASSERT_TRUE(at_end.has_value());
  EXPECT_EQ(at_end->second, 0u);
  EXPECT_EQ(calls.load(), 0);  // nothing to fill: no system call

  auto one = run_async(io().read_vectored_at_raw(file->handle(), 0, Segments(std::vector<size_t>(1500, 2)), 0));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(one->second, 2048u);  // the first 1024 segments only
  EXPECT_EQ(widest.load(), 1024);

  // Skipping lands inside a segment; zero-length segments do not count.
  calls = 0;
  auto whole = run_async(file->read_exact_vectored_at(0, Segments(std::vector<size_t>(1500, 2))));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->joined(), content);
  EXPECT_EQ(calls.load(), 2);

  hooks.preadv = [](int fd, const iovec* v, int n, off_t o) {
    iovec first{v[0].iov_base, std::min<size_t>(v[0].iov_len, 3)};
    (void)n;
    return FaultHooks::real().preadv(fd, &first, 1, o);  // at most 3 bytes per call
  };
  auto partial = run_async(file->read_exact_vectored_at(10, Segments({5, 0, 7, 1})));
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->joined(), content.substr(10, 13));

  hooks.preadv = nullptr;
  auto past = run_async(file->read_exact_vectored_at(2990, Segments({20})));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().to_string(), "file ended before the requested read length");
}

// Small reads first try the page cache on the calling thread; that read is a
// system call of the backend like any other and meets the fault hooks.
TEST_F(VornDriver, CachedReadsOnTheCallingThreadMeetTheFaultHooks) {
  std::string content;
  for (int i = 0; i < 4096; ++i) content += static_cast<char>('a' + i % 26);
  write_text(tmp / "f", content);
  auto file = run_async(io().open(tmp / "f", OpenOptions::reading()));
  ASSERT_TRUE(file.has_value());
  const auto caller = std::this_thread::get_id();

  FaultHooks hooks;
  std::atomic<int> cached{0};
  std::thread::id cached_on;
  hooks.preadv2 = [&](int fd, const iovec* v, int n, off_t o, int flags) -> ssize_t {
    cached++;
    cached_on = std::this_thread::get_id();
    EXPECT_NE(flags & RWF_NOWAIT, 0);
    return FaultHooks::real().preadv2(fd, v, n, o, flags);
  };
  auto bytes = run_async(file->read_exact_at(5, 100));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(str(*bytes), content.substr(5, 100));
  auto vec = run_async(file->read_exact_vectored_at(7, Segments({3, 0, 9})));
  ASSERT_TRUE(vec.has_value());
  EXPECT_EQ(vec->joined(), content.substr(7, 12));
  EXPECT_EQ(cached.load(), 2);
  EXPECT_EQ(cached_on, caller);

  // A failure of the cached read is the read's failure.
  hooks.preadv2 = [](int, const iovec*, int, off_t, int) -> ssize_t {
    errno = EIO;
    return -1;
  };
  auto failed = run_async(file->read_exact_at(0, 10));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().raw_os_error(), EIO);
  auto failed_vec = run_async(file->read_exact_vectored_at(0, Segments({10})));
  ASSERT_FALSE(failed_vec.has_value());
  EXPECT_EQ(failed_vec.error().raw_os_error(), EIO);
}

TEST_F(VornDriver, ReadsTheCacheCannotAnswerGoToThePool) {
  std::string content;
  for (int i = 0; i < 4096; ++i) content += static_cast<char>('a' + i % 26);
  write_text(tmp / "f", content);
  auto file = run_async(io().open(tmp / "f", OpenOptions::reading()));
  ASSERT_TRUE(file.has_value());

  struct Case {
    const char* name;
    int error;  // the cached read's failure; 0: it reads `count` bytes
    size_t count;
    size_t pooled;  // bytes the pool then reads for read_exact_at
  } cases[] = {
      {"would wait", EAGAIN, 0, 100},
      {"not supported", EOPNOTSUPP, 0, 100},
      {"interrupted", EINTR, 0, 100},
      {"partly cached", 0, 40, 100},  // a whole read again on the pool
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHooks hooks;
    std::atomic<int> tries{0};  // only the first cached read of each call gets anything
    hooks.preadv2 = [&](int fd, const iovec* v, int, off_t o, int) -> ssize_t {
      if (c.error != 0 || tries.fetch_add(1) > 0) {
        errno = c.error != 0 ? c.error : EAGAIN;
        return -1;
      }
      return FaultHooks::real().pread(fd, v[0].iov_base, std::min(c.count, v[0].iov_len), o);
    };
    std::atomic<size_t> pooled{0};
    std::string pooled_on;
    hooks.pread = [&](int fd, void* b, size_t n, off_t o) -> ssize_t {
      pooled += n;
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      pooled_on = name;
      return FaultHooks::real().pread(fd, b, n, o);
    };
    auto bytes = run_async(file->read_exact_at(5, 100));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(str(*bytes), content.substr(5, 100));
    EXPECT_EQ(pooled.load(), c.pooled);
    EXPECT_EQ(pooled_on.rfind("vorn-io-", 0), 0u) << pooled_on;

    // A vectored read keeps what the cache gave and reads on from there.
    tries = 0;
    std::atomic<size_t> vectored{0};
    hooks.preadv = [&](int fd, const iovec* v, int n, off_t o) {
      for (int i = 0; i < n; ++i) vectored += v[i].iov_len;
      return FaultHooks::real().preadv(fd, v, n, o);
    };
    auto vec = run_async(file->read_exact_vectored_at(5, Segments({60, 40})));
    ASSERT_TRUE(vec.has_value());
    EXPECT_EQ(vec->joined(), content.substr(5, 100));
    EXPECT_EQ(vectored.load(), 100 - c.count);
  }

  // Reads above the inline limit never try the cache on the calling thread.
  write_text(tmp / "big", std::string(vorn_io::psync::kInlineReadLimit + 1, 'b'));
  auto big = run_async(io().open(tmp / "big", OpenOptions::reading()));
  ASSERT_TRUE(big.has_value());
  FaultHooks hooks;
  std::atomic<int> cached{0};
  hooks.preadv2 = [&](int fd, const iovec* v, int n, off_t o, int f) -> ssize_t {
    cached++;
    return FaultHooks::real().preadv2(fd, v, n, o, f);
  };
  auto whole = run_async(big->read_exact_at(0, vorn_io::psync::kInlineReadLimit + 1));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), vorn_io::psync::kInlineReadLimit + 1);
  EXPECT_EQ(cached.load(), 0);
}

TEST_F(VornDriver, OpenReadHead) {
  write_text(tmp / "f", "0123456789");
  struct Case {
    size_t head;
    std::string want;
  } cases[] = {{4, "0123"}, {10, "0123456789"}, {100, "0123456789"}, {0, ""}};
  for (const Case& c : cases) {
    auto opened = run_async(io().open_read_head(tmp / "f", OpenOptions::reading(), c.head));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(str(opened->head), c.want);
    EXPECT_EQ(opened->status.st_size, 10);
    auto rest = run_async(opened->file.read_exact_at(8, 2));
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(str(*rest), "89");
  }
  FaultHooks hooks;
  hooks.pread = [](int, void*, size_t, off_t) -> ssize_t { return 0; };
  auto shrank = run_async(io().open_read_head(tmp / "f", OpenOptions::reading(), 4));
  ASSERT_FALSE(shrank.has_value());
  EXPECT_EQ(shrank.error().to_string(), "file shrank while reading");
}

// A head read answers the same whichever way it goes: whole on the calling
// thread, through a status read there, or on the pool. The hooks play the
// kernel's caches (see below): every name and page cached, only the first
// page (a read stopping at its edge has not met the end of the file), or
// nothing. A file longer than its head comes with its descriptor.
TEST_F(VornDriver, ReadHead) {
  std::string text;
  for (size_t i = 0; i < 100000; ++i) text.push_back(static_cast<char>('a' + (i * 7 + i / 251) % 26));
  struct Case {
    size_t size;
    size_t head;
  } cases[] = {{10, 4},  {10, 10},       {10, 100},        {0, 16},        {16, 16},
               {17, 16}, {4096, 262144}, {100000, 262144}, {100000, 70000}};
  enum class Cache { Whole, FirstPage, None };
  auto play_cache = [](FaultHooks& hooks, Cache cache) {
    const bool cached = cache != Cache::None;
    hooks.openat2 = [cached](int d, const char* p, const struct ::open_how* how, size_t size) -> int {
      if (!cached) {
        errno = EAGAIN;
        return -1;
      }
      struct ::open_how uncached = *how;
      uncached.resolve &= ~static_cast<uint64_t>(RESOLVE_CACHED);
      return FaultHooks::real().openat2(d, p, &uncached, size);
    };
    // Only the first page cached: a read from it stops at its edge.
    hooks.preadv2 = [cache](int fd, const iovec* v, int n, off_t o, int f) -> ssize_t {
      if (cache == Cache::FirstPage) {
        if (o >= 4096) {
          errno = EAGAIN;
          return -1;
        }
        const iovec first{v[0].iov_base, std::min<size_t>(v[0].iov_len, 4096 - static_cast<size_t>(o))};
        return FaultHooks::real().preadv2(fd, &first, 1, o, f & ~RWF_NOWAIT);
      }
      return FaultHooks::real().preadv2(fd, v, n, o, f & ~RWF_NOWAIT);
    };
  };
  for (Cache cache : {Cache::Whole, Cache::FirstPage, Cache::None}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "size " << c.size << " head " << c.head << " cache "
                                      << static_cast<int>(cache));
      write_text(tmp / "f", text.substr(0, c.size));
      FaultHooks hooks;
      play_cache(hooks, cache);
      auto read = run_async(io().read_head(tmp / "f", OpenOptions::reading(), c.head));
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(read->size, c.size);
      EXPECT_EQ(str(read->head), text.substr(0, std::min(c.size, c.head)));
      if (read->size > read->head.size()) {
        ASSERT_TRUE(read->file.has_value());
        auto last = run_async(read->file->read_exact_at(c.size - 1, 1));
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(str(*last), text.substr(c.size - 1, 1));
      }
    }
  }

  FaultHooks hooks;
  play_cache(hooks, Cache::Whole);
  auto missing = run_async(io().read_head(tmp / "missing", OpenOptions::reading(), 16));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  fs::create_directory(tmp / "dir");
  auto dir = run_async(io().read_head(tmp / "dir", OpenOptions::reading(), 16));
  auto dir_head = run_async(io().open_read_head(tmp / "dir", OpenOptions::reading(), 16));
  ASSERT_EQ(dir.has_value(), dir_head.has_value());
  if (dir) {
    EXPECT_EQ(dir->size, static_cast<uint64_t>(dir_head->status.st_size));
  }

  // The read on the calling thread meets the hooks; its failure is the
  // failure of the read.
  write_text(tmp / "f", "0123456789");
  std::atomic<int> reads{0};
  hooks.preadv2 = [&](int, const iovec*, int, off_t, int) -> ssize_t {
    reads++;
    errno = EIO;
    return -1;
  };
  auto failed = run_async(io().read_head(tmp / "f", OpenOptions::reading(), 16));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().raw_os_error(), EIO);
  EXPECT_GT(reads.load(), 0);
}

// Opens and status reads first resolve the path from the kernel's caches on
// the calling thread; that lookup is a system call of the backend like any
// other and meets the fault hooks. What the kernel holds in its caches at a
// given moment is up to the kernel (memory pressure evicts entries, and a
// lookup racing a mount or rename anywhere declines), so the hooks play the
// cache: the names looked up before, and those the pool has looked up since.
TEST_F(VornDriver, CachedOpensOnTheCallingThreadMeetTheFaultHooks) {
  write_text(tmp / "f", "0123456789");
  fs::create_symlink(tmp / "f", tmp / "link");
  const auto caller = std::this_thread::get_id();

  FaultHooks hooks;
  std::mutex mu;
  std::set<std::string> cached{(tmp / "f").string(), (tmp / "link").string()};
  std::atomic<int> lookups{0};
  std::set<std::thread::id> looked_up_on;
  hooks.openat2 = [&](int d, const char* p, const struct ::open_how* how, size_t size) -> int {
    lookups++;
    EXPECT_EQ(how->resolve & RESOLVE_CACHED, RESOLVE_CACHED);
    EXPECT_EQ(how->flags & O_CREAT, 0u);
    if ((how->flags & O_PATH) == 0) {
      EXPECT_NE(how->flags & O_NONBLOCK, 0u);
    }
    {
      std::lock_guard lock(mu);
      looked_up_on.insert(std::this_thread::get_id());
      if (!cached.contains(p)) {
        errno = EAGAIN;
        return -1;
      }
    }
    struct ::open_how uncached = *how;
    uncached.resolve &= ~static_cast<uint64_t>(RESOLVE_CACHED);
    return FaultHooks::real().openat2(d, p, &uncached, size);
  };
  // The page cache holds the whole file.
  hooks.preadv2 = [](int fd, const iovec* v, int n, off_t o, int f) {
    return FaultHooks::real().preadv2(fd, v, n, o, f & ~RWF_NOWAIT);
  };
  // Nothing reaches the pool's calls but a name not looked up before.
  std::atomic<int> pooled{0};
  auto looked_up_by_pool = [&](const char* p) {
    pooled++;
    std::lock_guard lock(mu);
    cached.insert(p);
  };
  hooks.open = [&](const char* p, int f, mode_t m) {
    looked_up_by_pool(p);
    return FaultHooks::real().open(p, f, m);
  };
  hooks.pread = [&](int fd, void* b, size_t n, off_t o) {
    pooled++;
    return FaultHooks::real().pread(fd, b, n, o);
  };
  hooks.stat = [&](const char* p, struct ::stat* st) {
    looked_up_by_pool(p);
    return FaultHooks::real().stat(p, st);
  };
  hooks.lstat = [&](const char* p, struct ::stat* st) {
    looked_up_by_pool(p);
    return FaultHooks::real().lstat(p, st);
  };

  auto head = run_async(io().open_read_head(tmp / "f", OpenOptions{.read = true, .write = true, .create = true}, 4));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(str(head->head), "0123");
  EXPECT_EQ(head->status.st_size, 10);
  // The descriptor handed out is a blocking one, as an open on the pool gives.
  EXPECT_EQ(::fcntl(head->file.fd(), F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDWR);
  auto whole = run_async(io().read_file_bytes(tmp / "f"));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(str(*whole), "0123456789");
  auto opened = run_async(io().open(tmp / "f", OpenOptions::reading()));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(::fcntl(opened->fd(), F_GETFL) & O_NONBLOCK, 0);
  auto meta = run_async(io().metadata(tmp / "link"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->st_size, 10);
  auto target = run_async(io().stat(tmp / "link"));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->kind, FileKind::File);
  auto own = run_async(io().symlink_stat(tmp / "link"));
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->mode && S_ISLNK(*own->mode));
  EXPECT_EQ(lookups.load(), 6);
  EXPECT_EQ(pooled.load(), 0);

  // A name the kernel knows to be missing is answered here too; one it has
  // not looked up yet is asked on the pool first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto missing = run_async(io().symlink_stat(tmp / "missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().raw_os_error(), ENOENT);
    auto missing_target = run_async(io().metadata(tmp / "missing"));
    ASSERT_FALSE(missing_target.has_value());
    EXPECT_EQ(missing_target.error().raw_os_error(), ENOENT);
  }
  EXPECT_EQ(pooled.load(), 1);
  EXPECT_EQ(looked_up_on, std::set<std::thread::id>{caller});
}

// Whatever the caches cannot answer, or this kernel cannot try, is done on
// the pool with the same result as before. Where a case lets the lookup
// through, the kernel answers it from its caches as it holds them then:
// memory pressure drops the entries of the existing names at any moment, and
// each lookup the kernel itself declines sends one more call to the pool.
TEST_F(VornDriver, OpensAndStatusReadsTheCacheRefusesGoToThePool) {
  write_text(tmp / "f", "0123456789");
  fs::create_symlink(tmp / "f", tmp / "link");
  constexpr int kExistingOpens = 2;  // open_read_head and read_file_bytes of "f"
  constexpr int kStatusReads = 2;    // stat and symlink_stat of "link"
  struct Case {
    const char* name;
    int lookup_error;      // the cached lookup's failure; 0: it goes to the kernel
    int flags_error;       // clearing O_NONBLOCK fails with this
    bool read_would_wait;  // the cached read of the head declines
    bool opens_pooled;     // every open of the existing file is made on the pool
  } cases[] = {
      {"lookup would wait", EAGAIN, 0, false, true},
      {"kernel without openat2", ENOSYS, 0, false, true},
      {"kernel without RESOLVE_CACHED", EINVAL, 0, false, true},
      {"flags cannot be cleared", 0, EBADF, false, true},
      {"read would wait", 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string made = "made-" + std::to_string(&c - cases);
    FaultHooks hooks;
    // Lookups of the existing names the kernel declined, by kind.
    std::atomic<int> kernel_declined_opens{0};
    std::atomic<int> kernel_declined_status{0};
    hooks.openat2 = [&](int d, const char* p, const struct ::open_how* how, size_t size) {
      if (c.lookup_error != 0) {
        errno = c.lookup_error;
        return -1;
      }
      const int fd = FaultHooks::real().openat2(d, p, how, size);
      if (fd < 0 && errno == EAGAIN && (p == tmp / "f" || p == tmp / "link")) {
        ((how->flags & O_PATH) != 0 ? kernel_declined_status : kernel_declined_opens)++;
        errno = EAGAIN;
      }
      return fd;
    };
    hooks.set_status_flags = [&](int fd, int flags) {
      if (c.flags_error != 0) {
        errno = c.flags_error;
        return -1;
      }
      return FaultHooks::real().set_status_flags(fd, flags);
    };
    hooks.preadv2 = [&](int fd, const iovec* v, int n, off_t o, int f) -> ssize_t {
      if (c.read_would_wait) {
        errno = EAGAIN;
        return -1;
      }
      return FaultHooks::real().preadv2(fd, v, n, o, f);
    };
    std::atomic<int> pooled_opens{0};
    std::atomic<int> pooled_reads{0};
    std::atomic<int> pooled_status{0};
    std::atomic<bool> off_the_pool{false};
    auto on_pool = [&] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      if (std::string(name).rfind("vorn-io-", 0) != 0) off_the_pool = true;
    };
    hooks.open = [&](const char* p, int f, mode_t m) {
      on_pool();
      pooled_opens++;
      return FaultHooks::real().open(p, f, m);
    };
    hooks.pread = [&](int fd, void* b, size_t n, off_t o) -> ssize_t {
      on_pool();
      pooled_reads++;
      return FaultHooks::real().pread(fd, b, n, o);
    };
    hooks.stat = [&](const char* p, struct ::stat* st) {
      on_pool();
      pooled_status++;
      return FaultHooks::real().stat(p, st);
    };
    hooks.lstat = [&](const char* p, struct ::stat* st) {
      on_pool();
      pooled_status++;
      return FaultHooks::real().lstat(p, st);
    };

    auto head = run_async(io().open_read_head(tmp / "f", OpenOptions{.read = true, .write = true}, 4));
    ASSERT_TRUE(head.has_value()) << head.error().to_string();
    EXPECT_EQ(str(head->head), "0123");
    EXPECT_EQ(head->status.st_size, 10);
    EXPECT_EQ(::fcntl(head->file.fd(), F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDWR);
    auto whole = run_async(io().read_file_bytes(tmp / "f"));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(str(*whole), "0123456789");
    // A missing file is made on the pool whatever the cache says.
    auto created = run_async(io().open(tmp / made, OpenOptions{.write = true, .create = true}));
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(fs::exists(tmp / made));
    // Where the flags cannot be cleared the head's file, known regular, is
    // opened once more the waiting way.
    const int reopened = c.flags_error != 0 ? 1 : 0;
    EXPECT_EQ(pooled_opens.load(), (c.opens_pooled ? kExistingOpens + reopened : kernel_declined_opens.load()) + 1);
    EXPECT_EQ(pooled_reads.load() > 0, c.read_would_wait || c.opens_pooled || kernel_declined_opens.load() > 0);

    auto target = run_async(io().stat(tmp / "link"));
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->kind, FileKind::File);
    auto own = run_async(io().symlink_stat(tmp / "link"));
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(own->mode && S_ISLNK(*own->mode));
    EXPECT_EQ(pooled_status.load(), c.lookup_error != 0 ? kStatusReads : kernel_declined_status.load());
    EXPECT_FALSE(off_the_pool.load());

    // Failures are the pool's answers.
    auto missing = run_async(io().read_file_bytes(tmp / "missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().raw_os_error(), ENOENT);
    auto missing_status = run_async(io().symlink_stat(tmp / "missing"));
    ASSERT_FALSE(missing_status.has_value());
    EXPECT_EQ(missing_status.error().raw_os_error(), ENOENT);
  }

  // Hooks on the pool's calls alone keep meeting every call there.
  FaultHooks hooks;
  std::atomic<int> opens{0};
  hooks.open = [&](const char* p, int f, mode_t m) {
    opens++;
    return FaultHooks::real().open(p, f, m);
  };
  ASSERT_TRUE(run_async(io().open_read_head(tmp / "f", OpenOptions::reading(), 4)).has_value());
  ASSERT_TRUE(run_async(io().read_file_bytes(tmp / "f")).has_value());
  EXPECT_EQ(opens.load(), 2);
}

TEST_F(VornDriver, OpenOptions) {
  write_text(tmp / "exists", "x");
  auto exclusive = run_async(io().open(tmp / "exists", OpenOptions{.write = true, .create_new = true}));
  ASSERT_FALSE(exclusive.has_value());
  EXPECT_EQ(exclusive.error().kind(), ErrorKind::AlreadyExists);
  auto nothing = run_async(io().open(tmp / "exists", OpenOptions{}));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().kind(), ErrorKind::InvalidInput);
  auto truncated = run_async(io().open(tmp / "exists", OpenOptions{.write = true, .truncate = true}));
  ASSERT_TRUE(truncated.has_value());
  EXPECT_EQ(fs::file_size(tmp / "exists"), 0u);

  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(run_async(io().open(tmp / "made", OpenOptions{.write = true, .create = true})).has_value());
  ::umask(old_mask);
  EXPECT_EQ(fs::status(tmp / "made").permissions(), fs::perms(0644));  // 0666 less the mask
}

TEST_F(VornDriver, Listings) {
  struct Case {
    int files;
  } cases[] = {{0}, {1}, {256}, {257}, {600}};
  for (const Case& c : cases) {
    const fs::path d = tmp / ("d" + std::to_string(c.files));
    fs::create_directory(d);
    for (int i = 0; i < c.files; ++i) write_text(d / std::to_string(i), "x");
    auto stream = run_async(io().read_dir(d));
    ASSERT_TRUE(stream.has_value());
    std::set<std::string> names;
    for (;;) {
      auto e = run_async(stream->next());
      if (!e) break;
      ASSERT_TRUE(e->has_value());
      EXPECT_EQ((*e)->stat->kind, FileKind::File);
      names.insert((*e)->name);
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(c.files));
    EXPECT_FALSE(run_async(stream->next()).has_value());  // ended stays ended
  }
}

// A small folder of a local file system is listed on the calling thread, as
// the pool would list it; anything else is left to the pool (none). The
// hooks play the cache: memory pressure may drop the folder's entry from the
// kernel's at any moment.
TEST_F(VornDriver, SmallListingsOnTheCallingThread) {
  constexpr unsigned long kExt4 = 0xEF53, kNfs = 0x6969;
  fs::create_directory(tmp / "small");
  write_text(tmp / "small/1", "x");
  fs::create_directory(tmp / "small/sub");
  fs::create_symlink(tmp / "nowhere", tmp / "small/link");
  fs::create_directory(tmp / "large");
  for (int i = 0; i < 600; ++i) write_text(tmp / "large" / std::to_string(i), "x");
  write_text(tmp / "file", "x");
  struct Case {
    const char* name;
    const char* dir;
    bool uncached;          // the name is not in the kernel's caches
    unsigned long fs_type;  // what the file system reports itself as
    bool listing_fails;
    bool answered;
  } cases[] = {
      {"small, local", "small", false, kExt4, false, true},
      {"not cached", "small", true, kExt4, false, false},
      {"a network file system", "small", false, kNfs, false, false},
      {"a listing that fails", "small", false, kExt4, true, false},
      {"more than one read", "large", false, kExt4, false, false},
      {"not a directory", "file", false, kExt4, false, false},
      {"missing", "missing", false, kExt4, false, false},
  };
  const auto caller = std::this_thread::get_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHooks hooks;
    std::set<std::thread::id> called_on;
    hooks.openat2 = [&](int d, const char* p, const struct ::open_how* how, size_t size) -> int {
      called_on.insert(std::this_thread::get_id());
      EXPECT_EQ(how->resolve & RESOLVE_CACHED, RESOLVE_CACHED);
      EXPECT_NE(how->flags & O_NONBLOCK, 0u);
      if (c.uncached) {
        errno = EAGAIN;
        return -1;
      }
      struct ::open_how uncached = *how;
      uncached.resolve &= ~static_cast<uint64_t>(RESOLVE_CACHED);
      return FaultHooks::real().openat2(d, p, &uncached, size);
    };
    hooks.fstatfs = [&](int fd, struct ::statfs* st) {
      const int rc = FaultHooks::real().fstatfs(fd, st);
      st->f_type = static_cast<decltype(st->f_type)>(c.fs_type);
      return rc;
    };
    hooks.getdents64 = [&](int fd, void* records, size_t length) -> ssize_t {
      called_on.insert(std::this_thread::get_id());
      if (c.listing_fails) {
        errno = EIO;
        return -1;
      }
      return FaultHooks::real().getdents64(fd, records, length);
    };
    const fs::path dir = tmp / c.dir;
    auto listed = vorn_io::psync::list_names_cached(dir.c_str());
    ASSERT_EQ(listed.has_value(), c.answered);
    EXPECT_EQ(called_on, std::set<std::thread::id>{caller});
    if (!listed) continue;
    std::map<std::string, unsigned char> got;
    for (const auto& e : *listed) got[e.name] = e.type;
    std::map<std::string, unsigned char> want{{"1", DT_REG}, {"sub", DT_DIR}, {"link", DT_LNK}};
    EXPECT_EQ(got, want);
  }
}

TEST_F(VornDriver, ListingOfLinks) {
  fs::create_directory(tmp / "d");
  fs::create_directory(tmp / "target");
  fs::create_directory_symlink(tmp / "target", tmp / "d/to_dir");
  fs::create_symlink(tmp / "nowhere", tmp / "d/dangling");
  auto stream = run_async(io().read_dir(tmp / "d"));
  ASSERT_TRUE(stream.has_value());
  std::map<std::string, vorn_io::dir::DirEntry> seen;
  while (auto e = run_async(stream->next())) seen[(*e)->name] = **e;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen["dangling"].is_symlink);
  EXPECT_FALSE(seen["dangling"].stat.has_value());
  EXPECT_TRUE(seen["to_dir"].is_symlink);
  ASSERT_TRUE(seen["to_dir"].stat.has_value());
  EXPECT_EQ(seen["to_dir"].stat->kind, FileKind::Directory);

  auto missing = run_async(io().read_dir(tmp / "missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST_F(VornDriver, DirectoriesAndPermissions) {
  EXPECT_TRUE(run_async(io().create_dir_all(tmp / "a/b/c")).has_value());
  EXPECT_TRUE(run_async(io().create_dir_all(tmp / "a/b/c")).has_value());
  write_text(tmp / "file", "x");
  EXPECT_FALSE(run_async(io().create_dir_all(tmp / "file")).has_value());

  fs::create_directory(tmp / "ro");
  fs::permissions(tmp / "ro", fs::perms(0555));
  ASSERT_TRUE(run_async(io().make_owner_writable(tmp / "ro")).has_value());
  EXPECT_EQ(fs::status(tmp / "ro").permissions(), fs::perms(0755));
  fs::permissions(tmp / "ro", fs::perms(01715));
  ASSERT_TRUE(run_async(io().make_owner_writable(tmp / "ro")).has_value());
  EXPECT_EQ(fs::status(tmp / "ro").permissions(), fs::perms(01715));  // already owner-writable: unchanged
  auto on_file = run_async(io().make_owner_writable(tmp / "file"));
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().raw_os_error(), ENOTDIR);
  fs::create_directory_symlink(tmp / "ro", tmp / "link");
  auto on_link = run_async(io().make_owner_writable(tmp / "link"));
  ASSERT_FALSE(on_link.has_value());  // the link is not followed (Linux reports ENOTDIR here)
  EXPECT_TRUE(on_link.error().raw_os_error().has_value());

  ASSERT_TRUE(run_async(io().set_permissions(tmp / "file", 0600)).has_value());
  EXPECT_EQ(fs::status(tmp / "file").permissions(), fs::perms(0600));

  auto kinds = run_async(io().stat(tmp / "link"));
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(kinds->kind, FileKind::Directory);
  auto link = run_async(io().symlink_stat(tmp / "link"));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->kind, FileKind::Other);
  auto holds = run_async(io().holds_name_exactly(tmp / "file"));
  ASSERT_TRUE(holds.has_value());
  EXPECT_FALSE(holds->has_value());

  ASSERT_TRUE(run_async(io().remove_dir_all(tmp / "a")).has_value());
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_FALSE(run_async(io().remove_dir_all(tmp / "a")).has_value());
  fs::create_directory(tmp / "e");
  EXPECT_TRUE(run_async(io().remove_dir(tmp / "e")).has_value());
  EXPECT_TRUE(run_async(io().remove_file(tmp / "file")).has_value());
  EXPECT_EQ(run_async(io().remove_file(tmp / "file")).error().kind(), ErrorKind::NotFound);
}

TEST_F(VornDriver, CopyKeepsContentAndModeBits) {
  std::string content(200000, 'q');
  write_text(tmp / "src", content);
  fs::permissions(tmp / "src", fs::perms(0640));
  write_text(tmp / "dst", "previous and longer content that must go");
  fs::permissions(tmp / "dst", fs::perms(0666));
  auto n = run_async(io().copy(tmp / "src", tmp / "dst"));
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  EXPECT_EQ(*n, content.size());
  EXPECT_EQ(read_text(tmp / "dst"), content);
  EXPECT_EQ(fs::status(tmp / "dst").permissions(), fs::perms(0640));
  EXPECT_FALSE(run_async(io().copy(tmp.path(), tmp / "x")).has_value());
}

// A FIFO at the source's name is refused at once: an open that waited for
// a writer would hold the pool thread for good. A copy still waiting at the
// limit is let go by a writer, and fails the test.
TEST_F(VornDriver, CopyOfAFifoIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  auto copying = std::async(std::launch::async, [&] { return run_async(io().copy(tmp / "fifo", tmp / "dst")); });
  const bool waited = copying.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
  if (waited) {
    const int writer = ::open((tmp / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  auto copied = copying.get();
  EXPECT_FALSE(waited) << "the copy waited on the FIFO";
  EXPECT_FALSE(copied.has_value());
  EXPECT_FALSE(fs::exists(tmp / "dst"));
}

TEST_F(VornDriver, SyncParentDir) {
  FaultHooks hooks;
  std::atomic<int> opens{0};
  hooks.open = [&](const char* p, int f, mode_t m) {
    opens++;
    return FaultHooks::real().open(p, f, m);
  };
  EXPECT_TRUE(vorn_io::psync::sync_parent_dir("/").has_value());
  EXPECT_EQ(opens.load(), 0);
  EXPECT_TRUE(vorn_io::psync::sync_parent_dir(tmp / "anything").has_value());
  EXPECT_EQ(opens.load(), 1);
  EXPECT_FALSE(vorn_io::psync::sync_parent_dir("relative").has_value());
}

TEST_F(VornDriver, RenameReplaces) {
  write_text(tmp / "a", "new");
  write_text(tmp / "b", "old");
  ASSERT_TRUE(run_async(io().rename(tmp / "a", tmp / "b")).has_value());
  EXPECT_EQ(read_text(tmp / "b"), "new");
  auto meta = run_async(io().metadata(tmp / "b"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->st_size, 3);
}

}  // namespace

namespace exit_while_reading {

std::atomic<int> g_reads{0};

boost::asio::awaitable<void> read_forever(fs::path path) {
  for (;;) {
    auto op = IoDriver::global().read_file_bytes(path);
    (void)co_await std::move(op);
    vorn_base::log::dispatch_log(vorn_base::log::Level::Info, "driver-exit-test", "read");
    g_reads.fetch_add(1);
    g_reads.notify_all();
  }
}

// The process ends while runtime workers still read through the driver and
// log through the sink: nothing they reach is destroyed under them, so the
// child exits 0 (a use after free under a sanitizer would give its report
// and another status).
TEST(VornDriverExit, TheProcessEndsCleanlyWhileReadsAreInFlight) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::TempDir dir;
  write_text(dir / "side", std::string(1 << 16, 'x'));
  EXPECT_EXIT(
      {
        vorn_base::log::set_sink(std::make_shared<const vorn_base::log::Sink>(
            [](vorn_base::log::Level, std::string_view, std::string_view) {}));
        const auto runtime = vorn_base::runtime::core_runtime();
        for (int i = 0; i < 8; ++i) (void)runtime.spawn(read_forever(dir / "side"));
        for (int seen = g_reads.load(); seen < 64; seen = g_reads.load()) g_reads.wait(seen);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace exit_while_reading
