/*
 * Runs copy_range on real files in a temporary directory, once by the kernel and once through a
 * buffer, and holds both ways to the same result. A generated source is written to disk, a range
 * of it is copied into a second file, and that whole file is compared with an expectation built in
 * memory. The last test asks for more bytes than the source has and checks the kind and text of
 * the error.
 */
#include "vorn-io/src/psync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/facts/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::facts::UniqueFd;
using vorn_base::io_error::ErrorKind;
using vorn_io::psync::CopyBy;

// A xorshift generator with a fixed seed: every run gets the same bytes, and a chunk taken from
// the wrong offset shows up in the comparison. The seed must not be zero, or every byte would be
// zero.
std::vector<uint8_t> numbered_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 2463534242u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary, so the file is flushed and closed before a test opens it by
  // descriptor.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

UniqueFd open_file(const fs::path& p, int flags) { return UniqueFd(::open(p.c_str(), flags | O_CLOEXEC, 0644)); }

// Either way of copying puts the same bytes at the same place, over more
// than one buffer's worth and at offsets no block boundary lines up with,
// and leaves the bytes around the copy alone.
TEST(PsyncCopyRange, EitherWayCopiesTheRangeToItsPlace) {
  struct Case {
    const char* name;
    uint64_t from_offset;
    uint64_t to_offset;
    uint64_t length;
  };
  const Case cases[] = {
      {"nothing", 100, 200, 0},
      {"a few bytes", 3, 5, 7},
      {"several buffers, unaligned", 4'097, 12'345, 1'700'003},
      {"to the end of the source", 1'000, 0, 2'000'000 - 1'000},
  };
  test_support::TempDir dir;
  const auto source = numbered_bytes(2'000'000);
  write_bytes(dir / "source.bin", source);
  for (const CopyBy by : {CopyBy::kernel, CopyBy::buffer}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by == CopyBy::kernel ? ", by the kernel" : ", through a buffer"));
      const std::vector<uint8_t> before(2'000'000, 0x5a);
      write_bytes(dir / "out.bin", before);
      {
        const UniqueFd from = open_file(dir / "source.bin", O_RDONLY);
        // Opened without O_TRUNC, so the filler around the copied range survives to be compared.
        const UniqueFd to = open_file(dir / "out.bin", O_WRONLY);
        auto copied = vorn_io::psync::copy_range(from.get(), c.from_offset, to.get(), c.to_offset, c.length, by);
        ASSERT_TRUE(copied) << copied.error().to_string();
      }
      std::vector<uint8_t> expected = before;
      std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(c.from_offset), c.length,
                  expected.begin() + static_cast<std::ptrdiff_t>(c.to_offset));
      EXPECT_TRUE(read_bytes(dir / "out.bin") == expected);
    }
  }
}

// A source shorter than the range asked for is an error, whichever way the
// bytes go, not a copy with a hole at its end.
TEST(PsyncCopyRange, ASourceThatEndsFirstIsAnError) {
  test_support::TempDir dir;
  write_bytes(dir / "source.bin", numbered_bytes(700'000));
  for (const CopyBy by : {CopyBy::kernel, CopyBy::buffer}) {
    SCOPED_TRACE(by == CopyBy::kernel ? "by the kernel" : "through a buffer");
    const UniqueFd from = open_file(dir / "source.bin", O_RDONLY);
    const UniqueFd to = open_file(dir / "out.bin", O_WRONLY | O_CREAT | O_TRUNC);
    // Bytes 100 to 700'100 are asked of a 700'000-byte file, so the last 100 do not exist.
    auto copied = vorn_io::psync::copy_range(from.get(), 100, to.get(), 0, 700'000, by);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), ErrorKind::UnexpectedEof);
    EXPECT_EQ(copied.error().message(), "the copied file ended early");
  }
}

}  // namespace
