/*
 * Checks where content is cut, and that a file yields the same chunks as the same bytes held in
 * memory. The first tests pin the gear table and `boundaries` on buffers; the file tests then take
 * `boundaries` as the reference for `FileChunker` and `content_defined_ends`. They write a buffer
 * to a temporary file, drive the coroutines through `run` and compare the returned cuts once it is
 * done. The last two tests declare a size larger than the file and expect an error instead of a
 * short result.
 */
#include "vorn-storage/src/chunker.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tests/support/temp_dir.h"
#include "vorn-storage/src/fragment_engine.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/pipeline_test_support.h"

namespace {

using namespace vorn_storage::chunker;
using vorn_storage::content::ContentSource;
using vorn_storage::testing::random_bytes;
using vorn_storage::testing::run;
using Cuts = std::vector<std::pair<uint64_t, uint64_t>>;
using vorn_base::io_error::IoError;
using vorn_storage::chunker::Cut;

// Works an entry out from its definition, so that the table is not compared with itself.
uint64_t md5_gear_entry(uint8_t b) {
  uint8_t input[64];
  std::memset(input, b, sizeof input);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(input, sizeof input, digest, &len, EVP_md5(), nullptr), 1);
  uint64_t v = 0;
  // Shifting before each OR leaves digest[0] in the top byte and digest[7] in the lowest, so a
  // digest starting 3b 5d gives 0x3b5d... as in the literal below.
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  return v;
}

TEST(VornStorageChunker, GearTableFollowsTheMd5Rule) {
  const auto& table = gear_table();
  // The literal would catch a mistake that the table and the helper share.
  EXPECT_EQ(table[0], 0x3b5d3c7d207e37dcULL);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(table[b], md5_gear_entry(static_cast<uint8_t>(b))) << "entry " << b;
}

TEST(VornStorageChunker, ContentDefinedChunksStayWithinTheirSizes) {
  const auto data = random_bytes(3 << 20, 7);
  const Cuts cuts = boundaries(data, ChunkingMode::content_defined());
  // At the maximum size 3,145,728 bytes make just 12 chunks, so more than 20 shows that the
  // content itself placed cuts.
  ASSERT_GT(cuts.size(), 20u);
  uint64_t at = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    // Together with the check after the loop, this proves that the chunks cover the data without
    // gap or overlap.
    EXPECT_EQ(cuts[i].first, at);
    const uint64_t len = cuts[i].second - cuts[i].first;
    EXPECT_LE(len, MAX_CHUNK_SIZE);
    // The last chunk takes what is left and may be shorter than the minimum.
    if (i + 1 < cuts.size()) {
      EXPECT_GE(len, MIN_CHUNK_SIZE);
    }
    at = cuts[i].second;
  }
  EXPECT_EQ(at, data.size());
  // Zeros never match a mask: every chunk is the maximum.
  std::vector<uint8_t> zeros(600'000, 0);
  // The tail of 75,712 bytes is longer than the minimum but has no cut point, so it runs to the
  // end of the data.
  EXPECT_EQ(boundaries(zeros, ChunkingMode::content_defined()),
            (Cuts{{0, 262'144}, {262'144, 524'288}, {524'288, 600'000}}));
}

TEST(VornStorageChunker, BoundaryCases) {
  const auto data = random_bytes(250'000, 1);
  EXPECT_EQ(boundaries(data, ChunkingMode::fixed_size(100'000)),
            (Cuts{{0, 100'000}, {100'000, 200'000}, {200'000, 250'000}}));
  // A size above the maximum is lowered to it, not refused.
  EXPECT_EQ(ChunkingMode::fixed_size(1'000'000).size, MAX_CHUNK_SIZE);
  // Empty content has no chunks, rather than one empty chunk.
  EXPECT_TRUE(boundaries({}, ChunkingMode::content_defined()).empty());
  EXPECT_EQ(boundaries(std::span(data).first(32'768), ChunkingMode::content_defined()), (Cuts{{0, 32'768}}));
}

// Chunks that end before the insertion are untouched. Once a later cut falls at the same content
// as before, the chunks after it repeat, seven bytes further on. Comparing hashes instead of
// offsets lets these moved chunks count as shared.
TEST(VornStorageChunker, ShiftedContentKeepsMostChunks) {
  const auto data = random_bytes(4 << 20, 11);
  std::vector<uint8_t> shifted(data);
  shifted.insert(shifted.begin() + 1'000'000, {1, 2, 3, 4, 5, 6, 7});
  auto hashes = [](const std::vector<uint8_t>& bytes) {
    std::set<vorn_base::types::Hash> out;
    for (auto [s, e] : boundaries(bytes, ChunkingMode::content_defined()))
      out.insert(vorn_storage::hash::hash_slice(std::span(bytes).subspan(s, e - s)));
    return out;
  };
  const auto before = hashes(data);
  const auto after = hashes(shifted);
  size_t shared = 0;
  // Both sides are sets, so a count is 0 or 1 and repeated chunks are not counted twice.
  for (const auto& h : after) shared += before.count(h);
  // Only the chunks around the insertion differ.
  EXPECT_GE(shared + 3, after.size());
}

struct FileCase {
  const char* name;
  size_t size;
  uint64_t fixed;  // 0: content-defined
};

TEST(VornStorageChunker, FileChunksEqualMemoryChunksAcrossWindowEdges) {
  test_support::TempDir dir;
  // The sizes include one byte below, exactly at and one byte above the 524,288-byte window. With
  // fixed chunks of 100,000, the one from 500,000 to 600,000 straddles the first window edge and
  // the last holds one byte.
  const FileCase cases[] = {
      {"empty", 0, 0},
      {"one byte", 1, 0},
      {"below one window", 524'287, 0},
      {"one window", 524'288, 0},
      {"above one window", 524'289, 0},
      {"many windows", 5'000'000, 0},
      {"many windows, fixed", 3'000'001, 100'000},
      {"one window, fixed", 524'288, 262'144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Half zeros: long runs force maximum chunks between content-defined ones.
    auto data = random_bytes(c.size, static_cast<uint32_t>(c.size));
    // For 5,000,000 bytes this clears 833,334 bytes from offset 1,666,666, more than three maximum
    // chunks.
    for (size_t i = c.size / 3; i < c.size / 2; ++i) data[i] = 0;
    const auto path = dir / "input.bin";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read. Opening it also truncates what the previous case left there.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    const ChunkingMode mode = c.fixed ? ChunkingMode::fixed_size(c.fixed) : ChunkingMode::content_defined();
    const Cuts expected = boundaries(data, mode);
    Cuts got = run([&]() -> boost::asio::awaitable<Cuts> {
      const ContentSource source = ContentSource::file(path);
      auto opening = source.open();
      auto handle = co_await std::move(opening);
      auto making = FileChunker::open(std::move(*handle), mode, c.size);
      auto chunker = co_await std::move(making);
      Cuts out;
      for (;;) {
        auto step = chunker.next_chunk();
        auto next = co_await std::move(step);
        // A failed read leaves the loop just as the end of the file does, and then shows as
        // missing cuts in the comparison below.
        if (!next || !*next) break;
        const Bytes& bytes = (**next).first;
        const uint64_t offset = (**next).second;
        EXPECT_EQ(0, std::memcmp(bytes.data(), data.data() + offset, bytes.size()));
        out.emplace_back(offset, offset + bytes.size());
      }
      co_return out;
    }());
    EXPECT_EQ(got, expected);
  }
}

// The cuts found by several tasks at once are the cuts of one pass from the
// start, also where a stretch's own first cuts are wrong, and where the cuts
// before it never meet its own (zeros cut only at the maximum size, so a
// stretch that starts off that grid stays off it).
TEST(VornStorageChunker, SplitCuttingGivesTheCutsOfOnePass) {
  test_support::TempDir dir;
  enum Kind { Random, Zeros, ZerosAcrossSeams, Pattern };
  struct SplitCase {
    const char* name;
    size_t size;
    Kind kind;
    size_t segments;
    size_t window;
  };
  // The 600,000-byte window is near the lowest allowed, 524,288. For the zeros, five even
  // stretches are 800,000 bytes each, and 800,000 is 13,568 past a multiple of 262,144, so cuts
  // made from there stay off the grid that starts at 0.
  const SplitCase cases[] = {
      {"random, four stretches", 6'000'000, Random, 4, 1u << 20},
      {"random, seven uneven stretches", 5'000'011, Random, 7, 600'000},
      {"random, one stretch", 3'000'000, Random, 1, 1u << 20},
      {"random, more stretches than maximum chunks", 700'000, Random, 16, 1u << 20},
      {"below one maximum chunk", 100'000, Random, 4, 1u << 20},
      {"zeros: the stretches never meet", 4'000'000, Zeros, 5, 1u << 20},
      {"zeros across every seam", 6'000'000, ZerosAcrossSeams, 4, 1u << 20},
      {"a repeating pattern", 4'500'000, Pattern, 6, 1u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = random_bytes(c.size, static_cast<uint32_t>(c.size));
    if (c.kind == Zeros) std::fill(data.begin(), data.end(), 0);
    // For 6,000,000 bytes in four stretches, the seam at 1,500,000 lies in zeros from 800,000 to
    // 1,800,000; 500,000 random bytes follow before the next run.
    if (c.kind == ZerosAcrossSeams)
      for (size_t k = 1; k < c.segments; ++k)
        std::fill(data.begin() + c.size / c.segments * k - 700'000, data.begin() + c.size / c.segments * k + 300'000,
                  0);
    if (c.kind == Pattern)
      for (size_t i = 4096; i < c.size; ++i) data[i] = data[i % 4096];
    const auto path = dir / "input.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    // Each chunk with the hash of its own bytes, also where a stretch's guess
    // was met or cut again.
    std::vector<Cut> expected;
    for (const auto& [from, to] : boundaries(data, ChunkingMode::content_defined()))
      expected.push_back(
          Cut{to, vorn_storage::hash::hash_slice(std::span<const uint8_t>(data).subspan(from, to - from))});
    auto got = run([&]() -> boost::asio::awaitable<std::expected<std::vector<Cut>, IoError>> {
      const ContentSource source = ContentSource::file(path);
      auto opening = source.open();
      auto handle = co_await std::move(opening);
      auto cutting = content_defined_ends(std::move(*handle), c.size, c.segments, c.window);
      co_return co_await std::move(cutting);
    }());
    // Stops the test on an error, since the next line dereferences the result.
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, expected);
  }
}

TEST(VornStorageChunker, SplitCuttingOfAShrunkFileFails) {
  test_support::TempDir dir;
  const auto path = dir / "input.bin";
  const auto data = random_bytes(2'000'000, 3);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  auto got = run([&]() -> boost::asio::awaitable<std::expected<std::vector<Cut>, IoError>> {
    const ContentSource source = ContentSource::file(path);
    auto opening = source.open();
    auto handle = co_await std::move(opening);
    // The declared size passes the real end by 1,000,000 bytes, so the call must fail rather than
    // return the cuts of the part that exists.
    auto cutting = content_defined_ends(std::move(*handle), 3'000'000, 3, 1u << 20);
    co_return co_await std::move(cutting);
  }());
  EXPECT_FALSE(got);
}

TEST(VornStorageChunker, ShrunkFileFailsAndStaysFailed) {
  test_support::TempDir dir;
  const auto path = dir / "input.bin";
  const auto data = random_bytes(2'000'000, 3);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  auto messages = run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    const ContentSource source = ContentSource::file(path);
    auto opening = source.open();
    auto handle = co_await std::move(opening);
    auto making = FileChunker::content_defined(std::move(*handle), 3'000'000);
    auto chunker = co_await std::move(making);
    std::vector<std::string> errors;
    // The loop goes on after the first error to see what a second call gives. Two million bytes
    // hold at most 62 chunks of the minimum size or more, so 100 calls leave room for both errors
    // and still end the loop if none comes.
    for (int i = 0; i < 100 && errors.size() < 2; ++i) {
      auto step = chunker.next_chunk();
      auto next = co_await std::move(step);
      if (!next) errors.push_back(next.error().to_string());
    }
    co_return errors;
  }());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find("read file for chunking"), std::string::npos) << messages[0];
  EXPECT_EQ(messages[1], "chunker was used again after a read failure");
}

}  // namespace
