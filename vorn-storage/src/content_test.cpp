/*
 * Exercises file and virtual content sources, and the handles opened from them, against a real
 * 1000-byte file in a temporary directory. Most tests share the ContentFile fixture, whose bytes
 * follow a known pattern so that a read from the wrong offset shows up. The open tests put a
 * counting or failing hook under the system's open call, which lets them check how many attempts
 * were made as well as the final error.
 */
#include "vorn-storage/src/content.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"

namespace {

namespace fs = std::filesystem;
namespace leaf = vorn_base::error;
using namespace vorn_storage::content;
using vorn_base::io_error::ErrorKind;
using vorn_base::testing::run_async;

// Since 7 is odd, the values 3, 10, 17 and so on run through all 256 byte values before repeating,
// so a read shifted by less than 256 bytes differs in every byte.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

void write_content_file(const fs::path& p, const std::vector<uint8_t>& data) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // test opens the file.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Builds an address from a fill byte alone. Nothing is stored under it, which is enough for tests
// that expect a refusal or only print it.
Address content_address(uint8_t fill) {
  Address a;
  a.hash.bytes.fill(fill);
  a.context.bytes.fill(0x01);
  return a;
}

class ContentFile : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with its own file of exactly 1000 bytes; the
  // window cases depend on that length.
  void SetUp() override {
    data = pattern(1000);
    path = dir / "mesh.bin";
    write_content_file(path, data);
  }

  ContentHandle open_handle() {
    auto opened = run_async(ContentSource::file(path).open());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().to_string());
    return std::move(*opened);
  }

  test_support::TempDir dir;
  fs::path path;
  std::vector<uint8_t> data;
};

// One window to read and its outcome: no error means that the read must succeed and the buffer is
// compared byte by byte.
struct WindowCase {
  const char* name;
  size_t buffer_len;
  size_t start;
  size_t length;
  uint64_t position;
  std::optional<ErrorKind> error;
};

TEST_F(ContentFile, WindowReadsAtTheFileEdges) {
  ContentHandle handle = open_handle();
  // The cases sit on both sides of each limit. Reading 10 bytes at 990 ends exactly at 1000, at
  // 991 it needs one byte too many, and an empty window at 1000 asks for nothing and succeeds. The
  // last case wants 5 + 6 = 11 bytes of a 10-byte buffer and fails on the buffer, although the
  // file has the bytes.
  const WindowCase cases[] = {
      {"whole file", 1000, 0, 1000, 0, std::nullopt},
      {"last ten bytes", 10, 0, 10, 990, std::nullopt},
      {"one byte past the end", 10, 0, 10, 991, ErrorKind::UnexpectedEof},
      {"empty window at the end", 4, 0, 0, 1000, std::nullopt},
      {"one byte at the end", 1, 0, 1, 1000, ErrorKind::UnexpectedEof},
      {"far past the end", 8, 0, 8, 5000, ErrorKind::UnexpectedEof},
      {"middle of a buffer", 40, 5, 10, 500, std::nullopt},
      {"window past its buffer", 10, 5, 6, 0, ErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    WindowRead window{
        .buffer = BytesMut::with_capacity(c.buffer_len), .start = c.start, .length = c.length, .position = c.position};
    // The window is checked against the buffer's length and not its capacity, so the buffer has to
    // be resized before it is used.
    window.buffer.resize(c.buffer_len);
    // The filler marks bytes the read must leave alone, so a write outside the window is noticed
    // below.
    std::fill(window.buffer.data(), window.buffer.data() + c.buffer_len, uint8_t{0xee});
    auto r = run_async(handle.read_window(std::move(window)));
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), *c.error) << c.name;
      if (*c.error == ErrorKind::UnexpectedEof) {
        EXPECT_EQ(r.error().to_string(), "file ended before the requested read length") << c.name;
      }
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    const auto& buf = r->buffer;
    ASSERT_EQ(buf.size(), c.buffer_len) << c.name;
    // For the case in the middle of a buffer, bytes 5 to 14 must equal file bytes 500 to 509, and
    // the other 30 must still hold the filler.
    for (size_t i = 0; i < c.buffer_len; ++i) {
      bool inside = i >= c.start && i < c.start + c.length;
      uint8_t want = inside ? data[c.position + (i - c.start)] : uint8_t{0xee};
      ASSERT_EQ(buf.data()[i], want) << c.name << " byte " << i;
    }
    EXPECT_EQ(r->position, c.position) << c.name;
  }
}

TEST_F(ContentFile, ReadAllOfAHandleAndOfASource) {
  ContentHandle handle = open_handle();
  auto all = run_async(handle.read_all(1000));
  ASSERT_TRUE(all);
  EXPECT_EQ(std::vector<uint8_t>(all->begin(), all->end()), data);
  auto prefix = run_async(handle.read_all(10));
  ASSERT_TRUE(prefix);
  EXPECT_EQ(std::vector<uint8_t>(prefix->begin(), prefix->end()),
            std::vector<uint8_t>(data.begin(), data.begin() + 10));
  // One byte more than the file holds is an error, not a shorter buffer.
  auto longer = run_async(handle.read_all(1001));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().kind(), ErrorKind::UnexpectedEof);

  // A copy shares the open file and reads on its own.
  ContentHandle copy = handle;
  // Equal descriptors show that copying the handle did not open the file again.
  EXPECT_EQ(copy.file()->fd(), handle.file()->fd());
  auto again = run_async(copy.read_all(1000));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *all);

  auto whole = run_async(ContentSource::file(path).read_all());
  ASSERT_TRUE(whole);
  EXPECT_TRUE(*whole == *all);
}

TEST_F(ContentFile, OpenFailuresThatAreNotRetried) {
  struct Case {
    const char* name;
    ContentSource source;
    size_t index;
    std::string text;
  };
  Address a = content_address(0x5c);
  fs::path missing = dir / "missing.bin";
  const Case cases[] = {
      {"missing file", ContentSource::file(missing), StorageError::index_of<leaf::InvalidArguments>,
       "invalid arguments: open file: " + missing.string() + ": No such file or directory (os error 2)"},
      {"directory", ContentSource::file(dir.path()), StorageError::index_of<leaf::InvalidArguments>,
       "invalid arguments: open file: " + dir.path().string() + ": not a regular file: " + dir.path().string()},
      {"virtual content", ContentSource::immutable(a), StorageError::index_of<leaf::InvalidArguments>,
       "invalid arguments: open file: immutable:" + a.to_string() + ": virtual content has no file to open"},
  };
  std::atomic<int> attempts{0};
  vorn_io::testing::FaultHooks hooks;
  // Counts each open and passes it on to the real call, so the errors below are those of the
  // system.
  hooks.open = [&](const char* p, int f, mode_t m) {
    ++attempts;
    return vorn_io::testing::FaultHooks::real().open(p, f, m);
  };
  for (const auto& c : cases) {
    attempts = 0;
    auto r = run_async(c.source.open());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().index(), c.index) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    // At most one and not exactly one, because virtual content is refused before any file is
    // opened.
    EXPECT_LE(attempts.load(), 1) << c.name << ": tried again";
  }
}

TEST_F(ContentFile, OpenRetriesOtherFailuresElevenTimes) {
  std::atomic<int> attempts{0};
  std::atomic<int> fail_first{1000};
  vorn_io::testing::FaultHooks hooks;
  hooks.open = [&](const char* p, int f, mode_t m) {
    // Fails the first fail_first calls with an error that is worth retrying, then lets the rest
    // through. The initial 1000 is far above the 11 attempts the schedule allows, so the first
    // open never succeeds.
    if (attempts++ < fail_first) {
      errno = EIO;
      return -1;
    }
    return vorn_io::testing::FaultHooks::real().open(p, f, m);
  };
  // The real schedule's numbers, then a quick one of the same length.
  Retry real = ContentSource::open_schedule();
  EXPECT_EQ(real.interval_ms, 10u);
  EXPECT_EQ(real.max_interval_ms, 10'000u);
  EXPECT_EQ(real.max_attempts, 10u);
  EXPECT_FLOAT_EQ(real.jitter_factor, 0.5f);
  // Takes its number of waits from the real schedule, so the count below still speaks for it, but
  // waits 1 ms without jitter to keep the test short.
  Retry quick = Retry::make(1, 1, real.max_attempts, 0.0f);

  auto r = run_async(ContentSource::file(path).open_with(quick));
  ASSERT_FALSE(r);
  // Ten waits separate eleven attempts.
  EXPECT_EQ(attempts.load(), 11);
  EXPECT_TRUE(r.error().is_internal());
  EXPECT_EQ(r.error().to_string(), "open file: " + path.string() + ": Input/output error (os error 5)");

  attempts = 0;
  fail_first = 3;
  auto later = run_async(ContentSource::file(path).open_with(quick));
  ASSERT_TRUE(later) << later.error().to_string();
  // Three failures and then the attempt that works.
  EXPECT_EQ(attempts.load(), 4);
}

TEST_F(ContentFile, ReadAllFailures) {
  Address a = content_address(0x33);
  auto virt = run_async(ContentSource::immutable(a).read_all());
  ASSERT_FALSE(virt);
  EXPECT_TRUE(virt.error().is<leaf::InvalidArguments>());
  EXPECT_EQ(virt.error().to_string(),
            "invalid arguments: read: immutable:" + a.to_string() + ": virtual content is not read here");

  fs::path missing = dir / "gone";
  auto gone = run_async(ContentSource::file(missing).read_all());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_internal());
  EXPECT_EQ(gone.error().to_string(), "read file: " + missing.string() + ": No such file or directory (os error 2)");

  // Above the driver's whole-file limit.
  fs::path big = dir / "big";
  { std::ofstream(big, std::ios::binary).seekp(9 * 1024 * 1024) << 'x'; }
  // The file was made by seeking to 9 MiB and writing one byte, so it is 9 MiB + 1 long without
  // that much data being written. Only the prefix of the message is compared.
  auto refused = run_async(ContentSource::file(big).read_all());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_internal());
  EXPECT_TRUE(refused.error().to_string().starts_with("read file: " + big.string() + ": "))
      << refused.error().to_string();
}

TEST_F(ContentFile, SizeFromTheFileStatus) {
  auto sized = run_async(ContentSource::file(path).size());
  ASSERT_TRUE(sized) << sized.error().to_string();
  EXPECT_EQ(*sized, data.size());

  fs::path missing = dir / "gone";
  // As with read_all, a missing file is Internal here because size makes one attempt and does not
  // sort its failures by kind.
  auto gone = run_async(ContentSource::file(missing).size());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_internal());
  EXPECT_EQ(gone.error().to_string(),
            "failed to query file metadata: " + missing.string() + ": No such file or directory (os error 2)");

  Address a = content_address(0x34);
  auto virt = run_async(ContentSource::immutable(a).size());
  ASSERT_FALSE(virt);
  EXPECT_TRUE(virt.error().is<leaf::InvalidArguments>());
}

TEST(ContentHandleVirtual, CannotBeReadAsAFile) {
  ContentHandle handle(content_address(1));
  EXPECT_EQ(handle.file(), nullptr);
  ASSERT_NE(handle.address(), nullptr);
  WindowRead window{.buffer = BytesMut::with_capacity(4), .start = 0, .length = 4, .position = 0};
  // The window itself is valid, so the refusal can only come from the handle having no file.
  window.buffer.resize(4);
  auto r = run_async(handle.read_window(std::move(window)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
}

TEST(ContentSourceDisplay, PathOrImmutableAddress) {
  // The path is shown as given, with its space neither quoted nor escaped.
  EXPECT_EQ(ContentSource::file("/tmp/a b/scene.blend").to_string(), "/tmp/a b/scene.blend");
  Address a = content_address(0xab);
  EXPECT_EQ(ContentSource::immutable(a).to_string(), "immutable:" + a.to_string());
}

}  // namespace
