/*
 * Drives PackStore through real temporary directories, and in a few cases an in-memory store,
 * checking returned values, error texts and the bytes and names left on disk. The tests run the
 * store's coroutines to completion through one blocking helper, so a test body reads as a plain
 * sequence of steps. A second PackStore on the same directory plays the part of a restart, since a
 * store learns what is on disk only when it first loads. Failures that a test cannot arrange with
 * files are injected by replacing single system calls through FaultHooks. Multi-gigabyte pack
 * files are made sparse, so that the full threshold can be crossed with a few written bytes.
 */
#include "vorn-storage/src/packstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-storage/src/maintenance.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn_storage::packstore;
using vorn_io::testing::FaultHooks;

// Blocks the test thread until the coroutine has ended on the shared core runtime. A body that did
// not finish throws, which fails the test, so callers need to look only at the operation's own
// result. For a void body nothing is returned.
template <class T>
T run_packstore(boost::asio::awaitable<T> body) {
  auto done = vorn_base::runtime::core_runtime().block_on(std::move(body));
  if (!done) throw std::runtime_error("task did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*done);
}

// The payload gets its own copy of the characters. Callers pass temporary strings, and an append
// spawned as a job may run after such a string is gone. The length comes from the string, so zero
// bytes inside it are kept and an empty text gives an empty payload.
Bytes bytes_of(const std::string& text) {
  return Bytes::copy_from(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A file that cannot be opened reads as empty text here, so a comparison with "" does not by
// itself show that the file exists.
std::string read_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// Sets a length without writing data: the added range reads as zeros and takes up next to no room
// where the file system keeps holes. An existing file keeps its bytes up to the new length, as the
// open does not truncate. The assertions end only this helper, not the calling test.
void sparse_file(const fs::path& p, uint64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// A sorted set, so the order in which the directory is listed does not matter, and comparing it
// whole also catches names that should not be there.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The path an open descriptor stands for.
std::string fd_path(int fd) {
  // With an error code a failed lookup gives an empty path instead of throwing, so a descriptor
  // that cannot be resolved matches no path a hook compares it with.
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// A success turns into "<ok>", which matches no expected failure text, so comparing this string
// checks both that the call failed and how.
template <class T>
std::string error_text(const std::expected<T, PackfileError>& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

// Each test gets its own root directory. The "pack" directory below it is not made here: a test
// that lays out files first has to create it, and otherwise the first append does.
class PackStoreTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  fs::path pack_dir() const { return tmp / "pack"; }
};

TEST_F(PackStoreTest, FirstAppendCreatesDirectoryAndFileOneWithPayloadsBackToBack) {
  auto counters = std::make_shared<vorn_storage::maintenance::GcCounters>();
  counters->size_threshold.store(1000);  // loads are counted only while a threshold is set
  PackStore packs(tmp.path(), counters);
  auto a = run_packstore(packs.store(bytes_of("hello")));
  auto b = run_packstore(packs.store(bytes_of("world!")));
  ASSERT_TRUE(a && b) << error_text(a) << error_text(b);
  EXPECT_EQ(*a, std::make_pair(1u, 0u));
  // The second payload starts where "hello" ended: offset 0 plus 5 bytes.
  EXPECT_EQ(*b, std::make_pair(1u, 5u));
  // No header, no framing: the file is the payloads.
  EXPECT_EQ(names_in(pack_dir()), std::set<std::string>{"1"});
  EXPECT_EQ(read_file_text(pack_dir() / "1"), "helloworld!");
  auto back = run_packstore(packs.load(1, 5, 6));
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(text_of(*back), "world!");
  // The buffer is larger than the payload and filled with a marker. After a read of 5 bytes, index
  // 5 must still be 0xee, which shows that nothing is written past the requested size.
  std::vector<uint8_t> into(8, 0xee);
  auto filled = run_packstore(packs.load_into(1, 0, 5, into));
  ASSERT_TRUE(filled) << error_text(filled);
  EXPECT_EQ(std::string(into.begin(), into.begin() + 5), "hello");
  EXPECT_EQ(into[5], 0xee);

  // A second store on the same directory finds what was written.
  PackStore again(tmp.path(), counters);
  // Asking for the total is what makes the second store load the directory: 5 + 6 = 11 bytes.
  auto total = run_packstore(again.total_size());
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 11u);
  EXPECT_EQ(counters->loaded_size.load(), 11u);  // the first store loaded an empty directory
}

TEST_F(PackStoreTest, LoadMakesIdsDenseAndIgnoresOtherNames) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    size_t want_count;
    std::set<std::string> want_names;
  };
  // The count is the highest id found, and each id up to it must end up with a file under its
  // plain decimal name. "+7" and "007" both count as id 7, yet the file used is "7", so the odd
  // spelling stays beside it and 1 to 7 are made. "4294967296" is one past the largest 32-bit id
  // and is ignored, like "-1", "x2" and "2.tmp". An empty directory gets file 1, as appends need
  // somewhere to go.
  const Case cases[] = {
      {{"1", "3"}, {}, 3, {"1", "2", "3"}},
      {{"+7"}, {}, 7, {"+7", "1", "2", "3", "4", "5", "6", "7"}},
      {{"007", "-1", "x2", "4294967296", "2.tmp"},
       {},
       7,
       {"007", "-1", "x2", "4294967296", "2.tmp", "1", "2", "3", "4", "5", "6", "7"}},
      {{"2"}, {"9"}, 2, {"1", "2", "9"}},  // a directory named by digits does not count
      {{}, {}, 1, {"1"}},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    fs::create_directories(dir / "pack");
    for (const auto& name : c.files) write_file_text(dir / "pack" / name, "ab");
    for (const auto& name : c.dirs) fs::create_directory(dir / "pack" / name);
    PackStore packs(dir.path());
    // The constructor touches nothing on disk; this call loads the set, and with it makes the
    // files that fill the gaps.
    auto sizes = run_packstore(packs.sizes());
    ASSERT_TRUE(sizes) << error_text(sizes);
    EXPECT_EQ(sizes->size(), c.want_count) << c.want_count;
    EXPECT_EQ(names_in(dir / "pack"), c.want_names);
  }
}

TEST_F(PackStoreTest, ReadFailuresNameTheirCause) {
  PackStore packs(tmp.path());
  ASSERT_TRUE(run_packstore(packs.store(bytes_of("abc"))));
  PackStore memory(std::nullopt);
  ASSERT_TRUE(run_packstore(memory.store(bytes_of("abc"))));
  std::vector<uint8_t> small(2);
  struct Case {
    PackStore* store;
    uint32_t id, offset, size;
    const char* want;
  };
  // Both stores hold 3 bytes in file 1, so offset 2 with size 3 ends at 5, past the end. Offset
  // 0xFFFFFFFF plus 3 is 2 when computed in 32 bits, which would seem to lie inside the buffer;
  // the row requires that the bound is checked without that wrap. Id 0 lies below the first id and
  // 2 above the last.
  const Case cases[] = {
      {&packs, 0, 0, 3, "Invalid packfile"},
      {&packs, 2, 0, 3, "Invalid packfile"},
      {&packs, 1, 2, 3, "Failed reading from packstore file: "},
      {&memory, 1, 2, 3, "Failed reading from packstore buffer, boundary violation"},
      {&memory, 1, 0xFFFFFFFF, 3, "Failed reading from packstore buffer, boundary violation"},
  };
  for (const Case& c : cases) {
    auto r = run_packstore(c.store->load(c.id, c.offset, c.size));
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(r.error().to_string().starts_with(c.want)) << r.error().to_string();
  }
  auto nothing = run_packstore(packs.load(0, 0, 0));  // size 0 wins over a bad id
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  // The range 0 to 3 is valid in the file, so the 2-byte destination is the only thing wrong and
  // must be named as the cause.
  EXPECT_EQ(error_text(run_packstore(packs.load_into(1, 0, 3, small))),
            "Destination buffer is smaller than the payload to read");
  auto short_read = run_packstore(packs.load_into(1, 1, 3, std::span<uint8_t>(small.data(), 2)));
  EXPECT_FALSE(short_read);
  // Now the destination is large enough, but bytes 1 to 4 reach past the 3-byte file. The failure
  // comes from the read itself and has the prefix of a read into a caller's buffer, not that of
  // load.
  std::vector<uint8_t> room(3);
  EXPECT_TRUE(error_text(run_packstore(packs.load_into(1, 1, 3, room)))
                  .starts_with("Failed reading from packstore file into caller buffer: "));
  EXPECT_EQ(error_text(run_packstore(packs.store(Bytes()))), "Failed to store invalid zero sized buffer");
  EXPECT_EQ(error_text(run_packstore(memory.sizes())), "Packfile sizes need a packstore on disk");
}

TEST_F(PackStoreTest, FullThresholdMovesAppendsToANewFile) {
  fs::create_directories(pack_dir());
  // One byte below the threshold, so file 1 still takes appends. File 2 is 2^32 bytes long, one
  // more than 32 bits can hold, so its opened length is expected clamped to 0xFFFFFFFF.
  sparse_file(pack_dir() / "1", PACKFILE_FULL_SIZE - 1);
  sparse_file(pack_dir() / "2", 4294967296ull);
  PackStore packs(tmp.path());
  auto lengths = run_packstore(packs.opened_lengths());
  ASSERT_TRUE(lengths);
  EXPECT_EQ(*lengths, (std::vector<uint32_t>{static_cast<uint32_t>(PACKFILE_FULL_SIZE - 1), 0xFFFFFFFFu}));
  EXPECT_EQ(run_packstore(packs.writeable_ids()), std::vector<uint32_t>{1});

  // Whether a file is full depends on where an append starts, not on where it ends. This one
  // starts at 3221225471, below the threshold, and is taken whole; the file then ends at
  // 3221225473 and takes no more.
  auto crossing = run_packstore(packs.store(bytes_of("xy")));
  ASSERT_TRUE(crossing) << error_text(crossing);
  EXPECT_EQ(*crossing, std::make_pair(1u, static_cast<uint32_t>(PACKFILE_FULL_SIZE - 1)));
  auto next = run_packstore(packs.store(bytes_of("z")));
  ASSERT_TRUE(next) << error_text(next);
  // Ids 1 and 2 are both full by now, so the next free id is 3.
  EXPECT_EQ(*next, std::make_pair(3u, 0u));
  EXPECT_EQ(run_packstore(packs.writeable_ids()), std::vector<uint32_t>{3});
  // Full files are settled (2 at load, 1 by the background sync) and no longer recorded.
  ASSERT_TRUE(vorn_base::testing::eventually([&] {
    // The sync of file 1 runs in the background, so the records are polled until only file 3 is
    // left, with the single byte "z". Until then file 1 may still be among them.
    std::array<PackfileSize, 13> room{};
    auto [complete, n] = run_packstore(packs.unsettled_sizes(room));
    return complete && n == 1 && room[0] == PackfileSize{3, 1};
  }));
}

TEST_F(PackStoreTest, MemoryStoreStartsWithFileOne) {
  PackStore memory(std::nullopt);
  auto at = run_packstore(memory.store(bytes_of("abc")));
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, std::make_pair(1u, 0u));
  auto back = run_packstore(memory.load(1, 1, 2));
  ASSERT_TRUE(back);
  EXPECT_EQ(text_of(*back), "bc");
  // Memory stores have nothing to release or obliterate.
  memory.release_files();
  // On a memory store the call reports success and leaves the buffer as it is, as the next read
  // shows. Truncating and stopping writes are refused instead.
  EXPECT_TRUE(run_packstore(memory.obliterate(1, 0, 3)));
  EXPECT_EQ(text_of(*run_packstore(memory.load(1, 0, 3))), "abc");
  EXPECT_EQ(error_text(run_packstore(memory.truncate(1))), "Truncating a packfile needs a packstore on disk");
  EXPECT_EQ(error_text(run_packstore(memory.stop_writes({1}))), "Stopping writes needs a packstore on disk");
}

TEST_F(PackStoreTest, FailedAppendGivesItsRangeBack) {
  PackStore packs(tmp.path());
  ASSERT_TRUE(run_packstore(packs.store(bytes_of("abc"))));
  {
    FaultHooks hooks;
    // EIO is not among the failures that are retried, so this append ends with its error at once.
    hooks.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
      errno = EIO;
      return -1;
    };
    auto failed = run_packstore(packs.store(bytes_of("lost")));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("Failed writing to packstore file: "))
        << failed.error().to_string();
  }
  {
    // Transient failures are retried.
    FaultHooks hooks;
    std::atomic<int> calls{0};
    hooks.pwrite = [&](int fd, const void* b, size_t n, off_t o) -> ssize_t {
      // The first two attempts fail with EAGAIN and the third reaches the real call, hence the
      // expected count of 3.
      if (calls.fetch_add(1) < 2) {
        errno = EAGAIN;
        return -1;
      }
      return FaultHooks::real().pwrite(fd, b, n, o);
    };
    auto kept = run_packstore(packs.store(bytes_of("kept")));
    ASSERT_TRUE(kept) << error_text(kept);
    // The offset is 3, right after "abc". Had the failed 4-byte append kept its range, this
    // payload would start at 7 and leave a gap in the file.
    EXPECT_EQ(*kept, std::make_pair(1u, 3u));
    EXPECT_EQ(calls.load(), 3);
  }
  EXPECT_EQ(read_file_text(pack_dir() / "1"), "abckept");
}

TEST_F(PackStoreTest, ReadsAnsweredFromTheCacheMeetTheFaultHooks) {
  PackStore packs(tmp.path());
  ASSERT_TRUE(run_packstore(packs.store(bytes_of("hello"))));
  FaultHooks hooks;
  std::atomic<int> cached{0};
  // Reads first try this call, which is to answer only from the page cache. An EIO from it must
  // end the read with that error rather than send it on to the pool.
  hooks.preadv2 = [&](int, const iovec*, int, off_t, int) -> ssize_t {
    cached++;
    errno = EIO;
    return -1;
  };
  auto failed = run_packstore(packs.load(1, 0, 5));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("Failed reading from packstore file: ")) << error_text(failed);
  std::vector<uint8_t> into(5);
  auto failed_into = run_packstore(packs.load_into(1, 0, 5, into));
  ASSERT_FALSE(failed_into);
  EXPECT_TRUE(failed_into.error().to_string().starts_with("Failed reading from packstore file into caller buffer"))
      << error_text(failed_into);
  // One attempt for each of the two reads: the failure was not tried again.
  EXPECT_EQ(cached.load(), 2);

  // A read the cache cannot answer goes to the pool.
  hooks.preadv2 = [](int, const iovec*, int, off_t, int) -> ssize_t {
    errno = EAGAIN;
    return -1;
  };
  auto loaded = run_packstore(packs.load(1, 0, 5));
  ASSERT_TRUE(loaded) << error_text(loaded);
  EXPECT_EQ(text_of(*loaded), "hello");
  ASSERT_TRUE(run_packstore(packs.load_into(1, 1, 4, into)));
  EXPECT_EQ(std::string(into.begin(), into.begin() + 4), "ello");
}

TEST_F(PackStoreTest, ReopeningTakesOnlyNumberedFilesAndReportsAnUnreadableOne) {
  {
    PackStore packs(tmp.path());
    ASSERT_TRUE(run_packstore(packs.store(bytes_of("abc"))));
    ASSERT_TRUE(run_packstore(packs.flush_all(false)));
  }
  fs::create_directory(pack_dir() / "7");  // numbered, but not a file
  write_file_text(pack_dir() / "notes", "x");
  {
    PackStore packs(tmp.path());
    auto loaded = run_packstore(packs.load(1, 0, 3));
    ASSERT_TRUE(loaded) << error_text(loaded);
    EXPECT_EQ(text_of(*loaded), "abc");
    // The directory "7" does not raise the highest id, so the set ends at 1 and id 7 lies outside
    // it. That is a different failure from the one for a file the set does hold but cannot read.
    EXPECT_EQ(error_text(run_packstore(packs.load(7, 0, 1))), "Invalid packfile");
  }
  // A link that names nothing is no pack file: the set loads past it, and
  // nothing is made where it points.
  fs::create_symlink(pack_dir() / "gone", pack_dir() / "3");
  PackStore packs(tmp.path());
  auto loaded = run_packstore(packs.load(1, 0, 3));
  ASSERT_TRUE(loaded) << error_text(loaded);
  EXPECT_EQ(text_of(*loaded), "abc");
  // An open that creates missing files would follow the dangling link and make its target, so the
  // absence of "gone" shows that the load never opened the link that way.
  EXPECT_FALSE(fs::exists(pack_dir() / "gone"));
  // A status read that fails for another cause still fails the load.
  {
    FaultHooks hooks([&](FaultHooks& h) {
      // Only the look at "3" is made to fail, and with EIO, which does not say that the target is
      // missing. The store then cannot tell whether 3 is a pack file.
      h.stat = [&](const char* path, struct ::stat* st) {
        if (std::string_view(path) == (pack_dir() / "3").string()) {
          errno = EIO;
          return -1;
        }
        return FaultHooks::real().stat(path, st);
      };
    });
    PackStore failing(tmp.path());
    // File 1 is intact, yet even a read of it fails: the set is loaded as a whole or not at all.
    auto failed = run_packstore(failing.load(1, 0, 3));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("Failed reading packstore file ")) << error_text(failed);
  }
}

// A numbered file the process cannot open for appends, among full files
// (so that every append needs a file of its own): one only it cannot write
// (another account's, found so by its open) is read and never written; a
// folder, a FIFO, a link to nothing, or a file it cannot even read holds
// nothing readable. Either way the rest of the set loads and reads, every
// read, zeroing or truncation of it fails naming the file and what is wrong
// with it, appends go to a fresh file, a sync owes it nothing, nothing at its
// name changes, and a second store of the folder finds the same. Met among
// the files up to the highest, or at the id a fresh file would take.
TEST_F(PackStoreTest, APackThatCannotBeOpenedForAppendsIsNamedAndTheRestOfTheSetServes) {
  enum class Kind { read_only, unreadable, folder, fifo, dangling_link };
  struct Case {
    const char* name;
    Kind kind;
    const char* told;  // after "Packstore file <path> "
    bool readable;
  };
  // The told texts are prefixes. The two permission rows stop before the closing bracket, so
  // whatever follows the system's words is not compared.
  const Case cases[] = {
      {"a file it may only read", Kind::read_only, "cannot be written (Permission denied", true},
      {"a file it may not read", Kind::unreadable, "cannot be read (Permission denied", false},
      {"a folder", Kind::folder, "is a folder, not a file", false},
      {"a FIFO", Kind::fifo, "is a FIFO, not a file", false},
      {"a link to nothing", Kind::dangling_link, "is a link to nothing", false},
  };
  // Writing the head first and then extending the file makes it full while its first bytes still
  // read back, so one file serves both to block appends and to check reads.
  const auto full_file = [](const fs::path& p, const std::string& head) {
    write_file_text(p, head);
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(PACKFILE_FULL_SIZE)), 0);
  };
  for (const Case& c : cases) {
    for (const bool among : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (among ? ", among the files" : ", at the fresh file's id"));
      test_support::TempDir dir;
      const fs::path packs_dir = dir / "pack";
      fs::create_directories(packs_dir);
      full_file(packs_dir / "1", "alpha");
      // Among the files, 3 is the highest; else the bad name is the id past it.
      if (among) full_file(packs_dir / "3", "charlie");
      const fs::path bad = packs_dir / "2";
      const bool regular = c.kind == Kind::read_only || c.kind == Kind::unreadable;
      // A regular file counts towards the highest id wherever it is.
      if (regular) write_file_text(bad, "bravo");
      if (c.kind == Kind::folder) fs::create_directory(bad);
      if (c.kind == Kind::fifo) {
        ASSERT_EQ(::mkfifo(bad.c_str(), 0600), 0);
      }
      if (c.kind == Kind::dangling_link) fs::create_symlink(packs_dir / "gone", bad);
      // Root opens past every mode: the refusal another account meets comes
      // from the open itself.
      std::optional<FaultHooks> hooks;
      if (regular)
        hooks.emplace([&](FaultHooks& h) {
          // An unreadable file refuses each open, a read-only one just those that ask for write
          // access. For the latter the store can therefore open the file again for reading alone.
          h.open = [&, kind = c.kind](const char* path, int flags, mode_t mode) {
            if (std::string_view(path) == bad.string() &&
                (kind == Kind::unreadable || (flags & O_ACCMODE) != O_RDONLY)) {
              errno = EACCES;
              return -1;
            }
            return FaultHooks::real().open(path, flags, mode);
          };
        });
      // What the store says of the file begins so.
      const std::string named = "Packstore file " + bad.string() + " " + c.told;
      // Checks that a message is the name of the step followed by the sentence about the file. An
      // empty step stands for the bare sentence that pack_file_refusal returns.
      const auto told = [&named](const std::string& step, const std::string& said) {
        EXPECT_TRUE(said.starts_with(step + named)) << said;
      };
      // With file 3 present the highest id is 3, so a fresh file is 4. Without it, a regular file
      // 2 is itself the highest and 3 comes next; a folder, FIFO or dangling link does not count,
      // so the fresh file would be 2, finds that name taken and becomes 3 as well.
      const uint32_t fresh = among ? 4 : 3;
      // The second round starts from the directory the first one left, where the fresh file
      // already holds "delta". It must reach the same verdict on file 2 and append to that same
      // fresh file, not make another.
      for (int store = 0; store < 2; ++store) {
        SCOPED_TRACE(store == 0 ? "first store" : "second store");
        PackStore packs(dir.path());
        auto first = run_packstore(packs.load(1, 0, 5));
        ASSERT_TRUE(first) << error_text(first);
        EXPECT_EQ(text_of(*first), "alpha");
        if (among) {
          auto third = run_packstore(packs.load(3, 0, 7));
          ASSERT_TRUE(third) << error_text(third);
          EXPECT_EQ(text_of(*third), "charlie");
        }
        auto second = run_packstore(packs.load(2, 0, 5));
        std::vector<uint8_t> into(5);
        auto second_into = run_packstore(packs.load_into(2, 0, 5, into));
        if (c.readable) {
          ASSERT_TRUE(second) << error_text(second);
          EXPECT_EQ(text_of(*second), "bravo");
          ASSERT_TRUE(second_into) << error_text(second_into);
          EXPECT_EQ(std::string(into.begin(), into.end()), "bravo");
        } else {
          told("Failed reading from packstore file: ", error_text(second));
          told("Failed reading from packstore file into caller buffer: ", error_text(second_into));
          // An error would turn into true here and fail the check, so it passes only when the call
          // succeeds and answers false.
          EXPECT_FALSE(run_packstore(packs.holds(2, 0, 1)).value_or(true));
        }
        // The appends go to a fresh file.
        auto put = run_packstore(packs.store(bytes_of(store == 0 ? "delta" : "echo!")));
        ASSERT_TRUE(put) << error_text(put);
        EXPECT_EQ(put->first, fresh);
        auto back = run_packstore(packs.load(put->first, put->second, 5));
        ASSERT_TRUE(back) << error_text(back);
        EXPECT_EQ(text_of(*back), store == 0 ? "delta" : "echo!");
        EXPECT_EQ(run_packstore(packs.writeable_ids()), std::vector<uint32_t>{fresh});
        EXPECT_TRUE(run_packstore(packs.flush_all(true)));
        told("Failed writing to packstore file: ", error_text(run_packstore(packs.obliterate(2, 0, 5))));
        told("Failed truncating packstore file: ", error_text(run_packstore(packs.truncate(2))));
        // Not full, not written: no appends come back to it.
        EXPECT_TRUE(run_packstore(packs.restart_writes({2})));
        EXPECT_EQ(run_packstore(packs.writeable_ids()), std::vector<uint32_t>{fresh});
        // Never found short: no entry of a bucket file is cleared for it.
        const PackfileSize recorded{2, 5};
        EXPECT_FALSE(run_packstore(packs.short_of(std::span(&recorded, 1))).value_or(true));
        // A look at the file alone finds what a load finds.
        told("", pack_file_refusal(bad).value_or("<none>"));
      }
      hooks.reset();
      struct ::stat st {};
      // Looks at the name itself, not at what a link points to, so a dangling link can still be
      // examined.
      ASSERT_EQ(::lstat(bad.c_str(), &st), 0);
      if (regular) {
        EXPECT_EQ(read_file_text(bad), "bravo");
      }
      if (c.kind == Kind::folder) {
        EXPECT_TRUE(S_ISDIR(st.st_mode));
      }
      if (c.kind == Kind::fifo) {
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
      }
      if (c.kind == Kind::dangling_link) {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_FALSE(fs::exists(packs_dir / "gone"));
      }
    }
  }
  test_support::TempDir fine;
  write_file_text(fine / "1", "x");
  // A file that opens and a missing one both give no refusal, and the missing one must not come
  // into being through the question.
  EXPECT_EQ(pack_file_refusal(fine / "1"), std::nullopt);
  EXPECT_EQ(pack_file_refusal(fine / "2"), std::nullopt);
  EXPECT_FALSE(fs::exists(fine / "2")) << "a missing file is not made";
}

// A load the kernel's caches can answer runs on the calling thread; one that
// has to make a file, follow a link or wait for a name runs on the pool, and
// both find the same pack files. The pool's listing and opens are its own
// calls (`open`); the calling thread's are cache-only lookups. What the
// kernel holds in its caches is up to it (memory pressure drops entries at
// any moment): a lookup it declines itself sends the load to the pool too.
TEST_F(PackStoreTest, ALoadTheCachesAnswerStaysOnTheCallingThread) {
  // Each row gives a layout, the sizes a load must find and whether it has to leave the calling
  // thread. Files to be made, links to follow and uncached names force it onto the pool.
  struct Case {
    const char* name;
    std::vector<const char*> files;  // in the pack directory; "L" names a link to file 1
    bool uncached;                   // no name is in the kernel's caches
    bool on_pool;
    std::vector<uint64_t> sizes;
  } cases[] = {
      {"all cached", {"1", "2"}, false, false, {PACKFILE_FULL_SIZE, 3}},
      {"a gap to fill", {"1", "3"}, false, true, {PACKFILE_FULL_SIZE, 0, 3}},
      {"a fresh file to make", {"1"}, false, true, {PACKFILE_FULL_SIZE, 0}},
      {"a numbered link", {"1", "2L"}, false, true, {PACKFILE_FULL_SIZE, PACKFILE_FULL_SIZE, 0}},
      {"nothing cached", {"1", "2"}, true, true, {PACKFILE_FULL_SIZE, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path packs_at = dir / "pack";
    fs::create_directories(packs_at);
    for (std::string name : c.files) {
      if (name == "1") {
        sparse_file(packs_at / "1", PACKFILE_FULL_SIZE);
      } else if (name.ends_with('L')) {
        // File 2 then is file 1 under another name and so full as well, which is why this row
        // expects a third, empty file.
        fs::create_symlink(packs_at / "1", packs_at / name.substr(0, name.size() - 1));
      } else {
        write_file_text(packs_at / name, "abc");
      }
    }
    FaultHooks hooks;
    std::atomic<int> pooled{0};
    std::atomic<int> kernel_declined{0};
    // Stands in for the cache-only lookups. Such a lookup answers EAGAIN when a name is not
    // cached, so returning that for each call imitates a cold cache. Otherwise the real call runs
    // and its own EAGAIN answers are counted, as they send the load to the pool too.
    hooks.openat2 = [&](int d, const char* p, const struct ::open_how* how, size_t size) -> int {
      if (c.uncached) {
        errno = EAGAIN;
        return -1;
      }
      const int fd = FaultHooks::real().openat2(d, p, how, size);
      if (fd < 0 && errno == EAGAIN) {
        kernel_declined++;
        errno = EAGAIN;
      }
      return fd;
    };
    hooks.open = [&](const char* p, int f, mode_t m) {
      pooled++;
      return FaultHooks::real().open(p, f, m);
    };
    hooks.fstatfs = [](int fd, struct ::statfs* st) {
      const int rc = FaultHooks::real().fstatfs(fd, st);
      st->f_type = 0xEF53;  // ext4, whatever the test's folder is on
      return rc;
    };
    PackStore packs(dir.path());
    auto sizes = run_packstore(packs.sizes());
    ASSERT_TRUE(sizes) << error_text(sizes);
    EXPECT_EQ(*sizes, c.sizes);
    // The plain open belongs to the pool, so one such call shows the load went there. That must be
    // so exactly when the row demands it or the kernel declined a lookup; without the second term
    // the test would fail whenever memory pressure emptied the caches.
    EXPECT_EQ(pooled.load() > 0, c.on_pool || kernel_declined.load() > 0);
    // Also covers the files the load had to make, which the sizes alone would not show to exist on
    // disk.
    for (size_t id = 1; id <= c.sizes.size(); ++id) EXPECT_TRUE(fs::exists(packs_at / std::to_string(id))) << id;
  }
}

// Loading lists the pack directory and opens its files in one go; every
// failure still names its step, and a fresh file that cannot be opened fails
// the append that needs it, not the load.
TEST_F(PackStoreTest, LoadFailuresNameTheirStep) {
  struct Case {
    const char* name;
    const char* broken;  // the path whose open fails, below the root
    bool pack_is_a_file;
    bool listing_fails;  // reading the directory's records fails
    const char* want;    // the load's failure; none: the first append fails with it instead
    const char* append_failure;
    bool sizing_fails = false;  // the broken path opens, and reading its size fails
  } cases[] = {
      {"unreadable directory", nullptr, true, false, "Failed to read packstore directory ", nullptr},
      {"listing cut short", nullptr, false, true, "Failed to read packstore directory ", nullptr},
      {"listed file", "pack/1", false, false, "Failed opening packstore file ", nullptr},
      {"fresh file", "pack/2", false, false, nullptr, "Failed opening packstore file "},
      {"listed file's size", "pack/1", false, false, "Failed reading packstore file size ", nullptr, true},
      {"fresh file's size", "pack/2", false, false, nullptr, "Failed reading packstore file size ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    if (c.pack_is_a_file) {
      write_file_text(dir / "pack", "x");
    } else {
      fs::create_directories(dir / "pack");
      sparse_file(dir / "pack" / "1", PACKFILE_FULL_SIZE);  // full: a fresh file 2 takes appends
    }
    FaultHooks hooks;
    const std::string broken = c.broken ? (dir / c.broken).string() : std::string();
    std::atomic<int> refused{0};
    hooks.open = [&](const char* p, int f, mode_t m) {
      // Rows about sizes let the open succeed and fail later, in fstat. An empty path means that
      // no open is to be refused.
      if (!c.sizing_fails && !broken.empty() && broken == p) {
        refused++;
        errno = EIO;
        return -1;
      }
      return FaultHooks::real().open(p, f, m);
    };
    if (c.sizing_fails) {
      // Only a descriptor is passed here, so its path is looked up to fail the one file the row
      // names.
      hooks.fstat = [&](int fd, struct ::stat* st) {
        if (fd_path(fd) == broken) {
          refused++;
          errno = EIO;
          return -1;
        }
        return FaultHooks::real().fstat(fd, st);
      };
    }
    hooks.getdents64 = [&](int fd, void* records, size_t length) -> ssize_t {
      if (c.listing_fails) {
        errno = EIO;
        return -1;
      }
      return FaultHooks::real().getdents64(fd, records, length);
    };
    PackStore packs(dir.path());
    auto sizes = run_packstore(packs.sizes());
    if (c.want) {
      ASSERT_FALSE(sizes);
      // The text goes on with the pack directory's path. For a single file "/1" follows after
      // that, so the same prefix check serves the directory rows and the file rows.
      EXPECT_TRUE(sizes.error().to_string().starts_with(std::string(c.want) + (dir / "pack").string()))
          << error_text(sizes);
      continue;
    }
    ASSERT_TRUE(sizes) << error_text(sizes);
    EXPECT_EQ(*sizes, std::vector<uint64_t>{PACKFILE_FULL_SIZE});
    // The fresh file was tried once during the load, refused and left out of the set, which is why
    // the sizes list holds only file 1.
    EXPECT_EQ(refused.load(), 1);
    auto stored = run_packstore(packs.store(bytes_of("abc")));
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().to_string().starts_with(std::string(c.append_failure) + broken)) << error_text(stored);
    // Without the replacements the real calls run again. The same store then makes file 2 and
    // appends at offset 0, so a failed attempt leaves nothing behind that blocks a later one.
    hooks.open = nullptr;
    hooks.fstat = nullptr;
    auto retried = run_packstore(packs.store(bytes_of("abc")));
    ASSERT_TRUE(retried) << error_text(retried);
    EXPECT_EQ(*retried, std::make_pair(2u, 0u));
  }
}

TEST_F(PackStoreTest, FailedSyncStopsWritesUntilTruncated) {
  PackStore packs(tmp.path());
  ASSERT_TRUE(run_packstore(packs.store(bytes_of("one"))));
  const std::string first = (pack_dir() / "1").string();
  std::atomic<bool> failing{true};
  FaultHooks hooks;
  // The failure depends on the descriptor's path, so file 2 can be synced while file 1 cannot.
  // Both sync calls get the hook, and the test does not depend on which one the store uses.
  auto fail_first = [&](int fd) {
    if (failing && fd_path(fd) == first) {
      errno = EIO;
      return -1;
    }
    return FaultHooks::real().fdatasync(fd);
  };
  hooks.fdatasync = fail_first;
  hooks.fsync = fail_first;

  auto flushed = run_packstore(packs.flush_all(true));
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().to_string().starts_with("Failed syncing packstore file: "))
      << flushed.error().to_string();
  // The failed file has left the writeable list and file 2 was made in its place, so appends go
  // on.
  EXPECT_EQ(run_packstore(packs.writeable_ids()), std::vector<uint32_t>{2});
  auto moved = run_packstore(packs.store(bytes_of("two")));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, std::make_pair(2u, 0u));

  failing = false;  // the disk recovers, the file stays refused
  for (int i = 0; i < 2; ++i) {
    // A sync that succeeds after a failed one proves nothing about the earlier bytes, since the
    // kernel may already have dropped the pages it could not write. The refusal therefore has to
    // outlast the fault, and the second pass shows that asking does not clear it.
    EXPECT_EQ(error_text(run_packstore(packs.flush_all(true))), "Packstore file failed an earlier sync");
  }
  EXPECT_EQ(error_text(run_packstore(packs.flush(1, true))), "Packstore file failed an earlier sync");
  // Without the flag the call asks for no sync, so it succeeds even for a file that refuses them.
  EXPECT_TRUE(run_packstore(packs.flush(1, false)));
  EXPECT_EQ(error_text(run_packstore(packs.flush(3, true))), "Invalid packfile");

  // Compaction empties it; then it syncs and takes appends again.
  ASSERT_TRUE(run_packstore(packs.truncate(1)));
  EXPECT_TRUE(run_packstore(packs.flush_all(true)));
  // File 2 stays although file 1 takes appends again: it holds "two", and only empty files at the
  // end of the set are discarded.
  EXPECT_EQ(run_packstore(packs.writeable_ids()), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(read_file_text(pack_dir() / "1"), "");
  EXPECT_EQ(read_file_text(pack_dir() / "2"), "two");
}

TEST_F(PackStoreTest, SyncDebtsSurviveARelease) {
  PackStore packs(tmp.path());
  ASSERT_TRUE(run_packstore(packs.store(bytes_of("abc"))));
  {
    // In use: an append or read holds the set.
    auto held = run_packstore(packs.loaded_packfiles());
    ASSERT_TRUE(held);
    // The guard above counts as use, so the files stay open and the guard's view of them remains
    // valid.
    packs.release_files();
    EXPECT_EQ(held->files().size(), 1u);
  }
  packs.release_files();
  // The 3 bytes were never synced, so closing the file leaves a record of the debt. The sizes
  // asked for below come from that record, as no file is open.
  EXPECT_EQ(packs.pending_records(), (std::vector<PackfileSize>{{1, 3}}));
  std::array<PackfileSize, 13> room{};
  auto [complete, n] = run_packstore(packs.unsettled_sizes(room));
  EXPECT_TRUE(complete);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(room[0], (PackfileSize{1, 3}));
  std::array<PackfileSize, 0> no_room{};
  // With no room at all the debt cannot be listed, and the answer must be "incomplete" rather than
  // an empty but complete list.
  EXPECT_EQ(run_packstore(packs.unsettled_sizes(no_room)), std::make_pair(false, size_t{0}));

  std::atomic<int> syncs{0};
  FaultHooks hooks;
  hooks.fdatasync = [&](int fd) {
    syncs.fetch_add(1);
    return FaultHooks::real().fdatasync(fd);
  };
  EXPECT_TRUE(run_packstore(packs.flush_all(true)));  // loads, and syncs the debt
  EXPECT_EQ(syncs.load(), 1);
  EXPECT_TRUE(packs.pending_records().empty());
  // A file with nothing new since its last good sync is not synced again, so the count stays at 1.
  EXPECT_TRUE(run_packstore(packs.flush_all(true)));
  EXPECT_EQ(syncs.load(), 1);
}

// A file that filled up but whose background sync did not go through still
// owes its last appends: released, it keeps its record, and the next load
// syncs it though it opens full (and so settled).
TEST_F(PackStoreTest, AFullFileWhoseSyncFailedKeepsItsDebtAcrossARelease) {
  fs::create_directories(pack_dir());
  sparse_file(pack_dir() / "1", PACKFILE_FULL_SIZE - 1);
  const std::string first = (pack_dir() / "1").string();
  std::atomic<bool> failing{true};
  std::atomic<int> first_syncs{0};
  FaultHooks hooks;
  auto on_sync = [&](int fd) {
    // Syncs of other files pass through uncounted, so the counter speaks for file 1 alone.
    if (fd_path(fd) != first) return FaultHooks::real().fdatasync(fd);
    first_syncs.fetch_add(1);
    if (failing) {
      errno = EIO;
      return -1;
    }
    return FaultHooks::real().fdatasync(fd);
  };
  hooks.fdatasync = on_sync;
  hooks.fsync = on_sync;

  PackStore packs(tmp.path());
  auto crossing = run_packstore(packs.store(bytes_of("xy")));
  ASSERT_TRUE(crossing) << error_text(crossing);
  ASSERT_EQ(crossing->first, 1u);
  // The background sync of the file that filled up is tried, and fails.
  ASSERT_TRUE(vorn_base::testing::eventually([&] { return first_syncs.load() >= 1; }));
  // The background sync holds the set while it runs, and a release during that time returns false
  // without closing anything. Hence the polling until one goes through.
  ASSERT_TRUE(vorn_base::testing::eventually([&] { return packs.release_files(); }));
  // The record holds the size after the append: 3221225471 + 2 = 3221225473, one past the
  // threshold.
  EXPECT_EQ(packs.pending_records(), (std::vector<PackfileSize>{{1, static_cast<uint32_t>(PACKFILE_FULL_SIZE + 1)}}));

  failing = false;
  // The number of attempts made so far is not fixed, so the check below measures from here and
  // asks for exactly one more.
  const int before = first_syncs.load();
  EXPECT_TRUE(run_packstore(packs.flush_all(true)));  // loads, and syncs the debt
  EXPECT_EQ(first_syncs.load(), before + 1);
  EXPECT_TRUE(packs.pending_records().empty());
  auto back = run_packstore(packs.load(1, static_cast<uint32_t>(PACKFILE_FULL_SIZE - 1), 2));
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(text_of(*back), "xy");
}

TEST_F(PackStoreTest, UnsettledSizesNeedRoomForEveryFile) {
  fs::create_directories(pack_dir());
  for (int i = 1; i <= 14; ++i)
    write_file_text(pack_dir() / std::to_string(i), std::string(static_cast<size_t>(i), 'p'));
  PackStore packs(tmp.path());
  ASSERT_TRUE(run_packstore(packs.resume()));
  std::array<PackfileSize, 13> room{};
  // None of the 14 files is full, so each needs a record, but there is room for 13. The call fills
  // what it can in id order, so the last slot holds file 13 with its 13 bytes, and reports the
  // list as incomplete.
  auto [complete, n] = run_packstore(packs.unsettled_sizes(room));
  EXPECT_FALSE(complete);
  EXPECT_EQ(n, 13u);
  EXPECT_EQ(room[12], (PackfileSize{13, 13}));
}

TEST_F(PackStoreTest, ShortOfComparesOpenedLengths) {
  fs::create_directories(pack_dir());
  write_file_text(pack_dir() / "1", std::string(100, 'a'));
  write_file_text(pack_dir() / "2", std::string(50, 'b'));
  PackStore packs(tmp.path());
  struct Case {
    std::vector<PackfileSize> records;
    bool want;
  };
  // A file is short when its length at opening is below the recorded size: 100 is below 101, while
  // 50 covers a record of 40. Ids the set does not hold count as length 0, so {7, 1} is short and
  // {7, 0} is not. One short file is enough.
  const Case cases[] = {
      {{}, false},        {{{1, 100}, {2, 50}}, false},
      {{{1, 101}}, true}, {{{2, 40}, {1, 100}}, false},
      {{{7, 1}}, true},  // beyond the last file: length 0
      {{{7, 0}}, false},  {{{0, 1}}, true},
  };
  for (const Case& c : cases) {
    auto r = run_packstore(packs.short_of(c.records));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.records.size();
  }
}

TEST_F(PackStoreTest, TruncateDiscardsEmptyTailAndReadmits) {
  vorn_base::testing::LogCapture logs;
  PackStore packs(tmp.path());
  ASSERT_TRUE(run_packstore(packs.store(bytes_of("payload"))));
  auto stopped = run_packstore(packs.stop_writes({1}));
  ASSERT_TRUE(stopped);
  // The size reported for the stopped file is that of "payload", 7 bytes. Stopping the only
  // writeable file also makes file 2, as the store keeps one file open to appends.
  EXPECT_EQ(*stopped, std::vector<uint64_t>{7});
  EXPECT_EQ(run_packstore(packs.writeable_ids()), std::vector<uint32_t>{2});
  EXPECT_EQ(names_in(pack_dir()), (std::set<std::string>{"1", "2"}));
  EXPECT_EQ(error_text(run_packstore(packs.truncate(2))), "Cannot truncate a writeable packfile");
  EXPECT_EQ(error_text(run_packstore(packs.truncate(5))), "Invalid packfile");
  // One unknown id among the given ones fails the call, even though 1 is valid.
  EXPECT_EQ(error_text(run_packstore(packs.stop_writes({1, 9}))), "Invalid packfile");

  ASSERT_TRUE(run_packstore(packs.truncate(1)));
  // Once file 1 is empty it can take the appends, so file 2, empty and last in the set, is removed
  // from the disk as well.
  EXPECT_EQ(names_in(pack_dir()), std::set<std::string>{"1"});
  EXPECT_EQ(fs::file_size(pack_dir() / "1"), 0u);
  EXPECT_EQ(run_packstore(packs.writeable_ids()), std::vector<uint32_t>{1});
  std::vector<std::string> lines;
  // Other parts of the program log too, so only this module's lines are kept. The first expected
  // line comes from the refused truncation of file 2, the other two from the truncation of file 1,
  // where the discard is logged first.
  for (const auto& r : logs.records())
    if (r.target == "vorn_storage::packstore") lines.push_back(r.message);
  const std::vector<std::string> want = {
      "Tried truncating a writeable packfile 2",
      "Discard compacted and truncated packfile " + (pack_dir() / "2").string(),
      "Truncated compacted packfile 1 to zero",
  };
  EXPECT_EQ(lines, want);
  auto at = run_packstore(packs.store(bytes_of("again")));
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, std::make_pair(1u, 0u));
}

TEST_F(PackStoreTest, TruncationWhoseSyncFailsKeepsTheFileOutOfWrites) {
  PackStore packs(tmp.path());
  ASSERT_TRUE(run_packstore(packs.store(bytes_of("payload"))));
  ASSERT_TRUE(run_packstore(packs.stop_writes({1})));
  {
    FaultHooks hooks;
    hooks.fdatasync = [](int) {
      errno = EIO;
      return -1;
    };
    auto r = run_packstore(packs.truncate(1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("Failed syncing truncated packstore file: "))
        << r.error().to_string();
  }
  // The file was already cut to nothing when its sync failed. The call still reports the error,
  // and the file keeps refusing appends and syncs.
  EXPECT_EQ(fs::file_size(pack_dir() / "1"), 0u);
  // Succeeds without readmitting file 1: a file with a failed sync is passed over, not reported as
  // an error.
  ASSERT_TRUE(run_packstore(packs.restart_writes({1})));
  EXPECT_EQ(run_packstore(packs.writeable_ids()), std::vector<uint32_t>{2});
  EXPECT_EQ(error_text(run_packstore(packs.flush(1, true))), "Packstore file failed an earlier sync");
}

TEST_F(PackStoreTest, RestartWritesSkipsFailedAndFullFiles) {
  fs::create_directories(pack_dir());
  write_file_text(pack_dir() / "1", "a");
  sparse_file(pack_dir() / "2", PACKFILE_FULL_SIZE);
  write_file_text(pack_dir() / "3", "c");
  PackStore packs(tmp.path());
  ASSERT_TRUE(run_packstore(packs.stop_writes({1, 3})));
  EXPECT_EQ(run_packstore(packs.writeable_ids()), std::vector<uint32_t>{4});
  // Out of order, and with ids that cannot be readmitted: 2 is full, 0 and 11 name no file. Those
  // are passed over in silence, while 1 and 3 come back and are listed in ascending order.
  ASSERT_TRUE(run_packstore(packs.restart_writes({3, 2, 1, 0, 11})));
  // 4 was empty and last: discarded.
  EXPECT_EQ(run_packstore(packs.writeable_ids()), (std::vector<uint32_t>{1, 3}));
  EXPECT_FALSE(fs::exists(pack_dir() / "4"));
}

TEST_F(PackStoreTest, ObliterateZeroesThePayload) {
  PackStore packs(tmp.path());
  ASSERT_TRUE(run_packstore(packs.store(bytes_of("keep"))));
  auto secret = run_packstore(packs.store(bytes_of("secret")));
  ASSERT_TRUE(secret);
  // The payload begins at 4, after "keep", so bytes 4 to 9 become zero. The file keeps its length
  // of 10, and the offsets of other payloads stay valid.
  ASSERT_TRUE(run_packstore(packs.obliterate(1, secret->second, 6)));
  EXPECT_EQ(read_file_text(pack_dir() / "1"), std::string("keep") + std::string(6, '\0'));
  EXPECT_EQ(error_text(run_packstore(packs.obliterate(0, 0, 1))), "Invalid packfile");
  EXPECT_EQ(error_text(run_packstore(packs.obliterate(4, 0, 1))), "Invalid packfile");
}

TEST_F(PackStoreTest, ObliterateReportsAFailedSync) {
  PackStore packs(tmp.path());
  ASSERT_TRUE(run_packstore(packs.store(bytes_of("secret"))));
  FaultHooks hooks;
  hooks.fdatasync = [](int) {
    errno = EIO;
    return -1;
  };
  auto r = run_packstore(packs.obliterate(1, 0, 6));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Failed syncing packstore file: ")) << r.error().to_string();
  // A failed sync here has the same result as one in a flush: the file leaves the list and a fresh
  // one takes over.
  EXPECT_EQ(run_packstore(packs.writeable_ids()), std::vector<uint32_t>{2});
}

TEST_F(PackStoreTest, ForgetDropsFilesAndDebts) {
  PackStore packs(tmp.path());
  ASSERT_TRUE(run_packstore(packs.store(bytes_of("abc"))));
  packs.release_files();
  ASSERT_EQ(packs.pending_records().size(), 1u);
  // Drops what the store holds in memory, the sync debt included, but leaves the disk alone. The
  // total asked for below loads the directory again and finds the 3 bytes.
  run_packstore(packs.forget());
  EXPECT_TRUE(packs.pending_records().empty());
  EXPECT_EQ(packs.loaded_size(), 0u);
  auto total = run_packstore(packs.total_size());
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 3u);
}

TEST_F(PackStoreTest, ConcurrentAppendsGetDisjointRanges) {
  PackStore packs(tmp.path());
  constexpr int kTasks = 64;
  // All jobs are spawned before the first is joined, so the appends can overlap. The coroutine
  // uses variables of this frame by reference, which holds because run_packstore does not return
  // before it has ended.
  auto body = [&]() -> boost::asio::awaitable<std::vector<std::pair<uint32_t, uint32_t>>> {
    auto on = vorn_base::runtime::core_runtime();
    std::vector<platform::async::JoinHandle<std::expected<std::pair<uint32_t, uint32_t>, PackfileError>>> jobs;
    for (int i = 0; i < kTasks; ++i)
      jobs.push_back(on.spawn(packs.store(bytes_of(std::string(10, static_cast<char>('A' + i % 26))))));
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (auto& job : jobs) {
      auto join = job.join();
      auto got = co_await std::move(join);
      // A failed append is entered as {0, 0}. Ids start at 1, so the checks below cannot take it
      // for a real place.
      out.push_back(got && *got ? **got : std::make_pair(0u, 0u));
    }
    co_return out;
  };
  auto at = run_packstore(body());
  std::set<uint32_t> offsets;
  for (const auto& [id, offset] : at) {
    EXPECT_EQ(id, 1u);
    offsets.insert(offset);
  }
  EXPECT_EQ(offsets.size(), static_cast<size_t>(kTasks));
  // 64 distinct offsets with the highest at 63 * 10 = 630, and a file of 640 bytes: the ranges
  // neither overlap nor leave a gap.
  EXPECT_EQ(*offsets.rbegin(), (kTasks - 1) * 10u);
  const std::string data = read_file_text(pack_dir() / "1");
  ASSERT_EQ(data.size(), kTasks * 10u);
  for (int i = 0; i < kTasks; ++i) {
    // Jobs may get their ranges in another order than they were spawned, so each payload is looked
    // for at the offset its own job reported.
    const auto& [id, offset] = at[static_cast<size_t>(i)];
    EXPECT_EQ(data.substr(offset, 10), std::string(10, static_cast<char>('A' + i % 26)));
  }
}

TEST_F(PackStoreTest, ConcurrentAppendsAcrossTheFullThresholdAllReadBack) {
  fs::create_directories(pack_dir());
  // Leaves 25 bytes below the threshold. Payloads are 11 or 12 bytes long, so two take at most 24
  // and a third still starts in file 1, while three take at least 33 and pass the threshold. The
  // rest must go to file 2.
  sparse_file(pack_dir() / "1", PACKFILE_FULL_SIZE - 25);
  PackStore packs(tmp.path());
  constexpr int kTasks = 48;
  // The letters repeat after 26 payloads, so the number at the end keeps, say, 0 and 26 apart; a
  // read from the wrong range would otherwise go unnoticed.
  auto payload = [](int i) { return std::string(10, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  auto body = [&]() -> boost::asio::awaitable<std::vector<std::pair<uint32_t, uint32_t>>> {
    auto on = vorn_base::runtime::core_runtime();
    std::vector<platform::async::JoinHandle<std::expected<std::pair<uint32_t, uint32_t>, PackfileError>>> jobs;
    for (int i = 0; i < kTasks; ++i) jobs.push_back(on.spawn(packs.store(bytes_of(payload(i)))));
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (auto& job : jobs) {
      auto join = job.join();
      auto got = co_await std::move(join);
      out.push_back(got && *got ? **got : std::make_pair(0u, 0u));
    }
    co_return out;
  };
  const auto at = run_packstore(body());
  std::set<uint32_t> ids;
  for (int i = 0; i < kTasks; ++i) {
    const auto [id, offset] = at[static_cast<size_t>(i)];
    ASSERT_NE(id, 0u) << i;
    ids.insert(id);
    if (id == 1) {
      // An append may end past the threshold but must never start there, however many run at once.
      EXPECT_LT(offset, PACKFILE_FULL_SIZE) << i;
    }
    auto back = run_packstore(packs.load(id, offset, static_cast<uint32_t>(payload(i).size())));
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(text_of(*back), payload(i)) << i;
  }
  EXPECT_EQ(ids, (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(run_packstore(packs.writeable_ids()), std::vector<uint32_t>{2});
}

// Whether another open file description could take the directory's lock now.
bool lock_file_free(const fs::path& dir) {
  const int fd = ::open((dir / "lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  // Such a lock belongs to the open file description, so this fresh open competes with the store's
  // own lock even within one process. The probe never waits, and closing the descriptor gives up
  // the lock if it was taken.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(PackStoreTest, StoreLockWaitsWhileThePackFilesAreInUse) {
  auto lock = vorn_storage::local::store_lock::StoreLock::create(tmp.path(), true);
  ASSERT_TRUE(lock);
  PackStore packs(tmp.path());
  // From here on the lock can see whether the pack files are in use. Without this step it could
  // not know that a read still holds them when its last guard goes.
  run_packstore(packs.anchor(*lock));
  ASSERT_TRUE(run_packstore(packs.store(bytes_of("abc"))));

  // The second tenure finds the files closed: the read loads them again,
  // and that load must count as use as much as the first.
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "after a release" : "first load");
    if (released) {
      ASSERT_TRUE(packs.release_files());
    }
    auto guard = run_packstore((*lock)->acquire(true));
    ASSERT_TRUE(guard);
    std::optional<PackfilesGuard> reading;
    reading.emplace(std::move(*run_packstore(packs.loaded_packfiles())));
    // Keeps the set alive on its own, so it can still be asked for its state after the read guard
    // is gone.
    auto set = reading->set();
    EXPECT_EQ(reading->files().size(), 1u);
    EXPECT_TRUE(set->in_use());
    EXPECT_FALSE(lock_file_free(tmp.path()));
    // Assigning over the result destroys the guard inside it. The read guard is now all that keeps
    // the lock file held.
    guard = std::unexpected(vorn_base::io_error::IoError::other("dropped"));  // the last store guard goes
    EXPECT_FALSE(lock_file_free(tmp.path()));                                 // kept: a read holds the pack files
    reading.reset();
    EXPECT_FALSE(set->in_use());
    // The lock need not be free the moment the read ends, so its release is polled for.
    EXPECT_TRUE(vorn_base::testing::eventually([&] { return lock_file_free(tmp.path()); }));
  }
}

}  // namespace

// The soft open-file limit, lowered for one test and put back after it.
class SoftFileLimit {
 public:
  // Only the soft limit changes. An unprivileged process may raise it again up to the hard limit,
  // which is what lets the destructor put it back. The limit is that of the whole process, so the
  // object should live no longer than the test that needs it.
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

// Open descriptors of this process that name a file below `dir`.
size_t descriptors_below(const fs::path& dir) {
  size_t count = 0;
  // The slash at the end keeps a directory from matching a sibling whose name merely begins the
  // same, as group1 and group10 do.
  const std::string prefix = dir.string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // Entries may vanish while the listing goes on. A link that can no longer be read gives an
    // empty path, which is not counted.
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().starts_with(prefix)) ++count;
  }
  return count;
}

TEST(OpenPackSetBound, IsAQuarterOfTheSoftLimitWithinItsFloorAndCeiling) {
  // 16 / 4 = 4 is raised to the floor of 8, 256 / 4 = 64 is used as it is, 4096 / 4 reaches the
  // ceiling of 1024 exactly, and from there on larger limits change nothing.
  const std::vector<std::pair<uint64_t, size_t>> rows{{16, 8},      {64, 16},        {256, 64},         {1024, 256},
                                                      {4096, 1024}, {131'072, 1024}, {UINT64_MAX, 1024}};
  for (const auto& [soft, bound] : rows) EXPECT_EQ(open_pack_set_bound(soft), bound) << soft;
}

// Many groups written under a low limit: the sets opened longest ago close
// their files, every payload still reads back, and a set whose writes are
// stopped keeps its files whatever the bound says.
TEST_F(PackStoreTest, UnderALowOpenFileLimitOnlyTheBoundsSetsKeepFilesAndEveryPayloadReadsBack) {
  SoftFileLimit limit(128);  // a bound of 32 sets
  ASSERT_TRUE(limit.ok());
  const size_t bound = open_pack_set_bound(128);
  // The count covers the whole process, so sets left by other tests are in it. It serves as the
  // baseline for the last check and has to be small enough not to crowd out this test's sets.
  const size_t before = open_pack_sets();
  ASSERT_LT(before, bound / 2) << "sets another test left open";

  auto stopped = std::make_unique<PackStore>(tmp / "stopped");
  const auto stopped_at = run_packstore(stopped->store(bytes_of("kept open while stopped")));
  ASSERT_TRUE(stopped_at) << error_text(stopped_at);
  // Stopping file 1 makes the store open a file 2, so this set holds two descriptors from now on,
  // while each group below needs one.
  ASSERT_TRUE(run_packstore(stopped->stop_writes({1})));

  constexpr size_t kGroups = 100;
  std::vector<std::unique_ptr<PackStore>> groups;
  std::vector<std::pair<uint32_t, uint32_t>> places;
  for (size_t g = 0; g < kGroups; ++g) {
    groups.push_back(std::make_unique<PackStore>(tmp / ("group" + std::to_string(g))));
    const std::string payload(4096 + g, static_cast<char>('a' + g % 26));
    auto at = run_packstore(groups.back()->store(bytes_of(payload)));
    ASSERT_TRUE(at) << g << ": " << error_text(at);
    places.push_back(*at);
    ASSERT_LE(open_pack_sets(), bound + 1) << "after group " << g;
    // With 32 sets open, the stopped one among them, there are 31 + 2 = 33 descriptors, which is
    // the bound plus one.
    ASSERT_LE(descriptors_below(tmp.path()), bound + 1) << "after group " << g;
  }
  for (size_t g = 0; g < kGroups; ++g) {
    // Most groups have had their files closed by now, so these reads open them again, which in
    // turn makes other sets close theirs. The payloads differ in length and mostly in letter, so a
    // mix-up between groups would show.
    auto back = run_packstore(groups[g]->load(places[g].first, places[g].second, static_cast<uint32_t>(4096 + g)));
    ASSERT_TRUE(back) << g << ": " << error_text(back);
    EXPECT_EQ(text_of(*back), std::string(4096 + g, static_cast<char>('a' + g % 26))) << g;
  }
  EXPECT_LE(descriptors_below(tmp.path()), bound + 1);

  // Still open and still stopped: a fresh load would take appends into it.
  EXPECT_EQ(descriptors_below(tmp / "stopped"), 2u);
  EXPECT_EQ(run_packstore(stopped->writeable_ids()), std::vector<uint32_t>{2});
  ASSERT_TRUE(run_packstore(stopped->restart_writes({1})));
  auto back = run_packstore(stopped->load(stopped_at->first, stopped_at->second, 23));
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(text_of(*back), "kept open while stopped");

  // Destroying the stores has to take their sets out of the process-wide count, or later tests
  // would start with less room under the bound.
  groups.clear();
  stopped.reset();
  EXPECT_EQ(open_pack_sets(), before);
}
