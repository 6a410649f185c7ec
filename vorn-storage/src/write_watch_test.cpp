#include "vorn-storage/src/write_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-storage/src/pipeline_test_support.h"
#include "vorn-storage/src/read.h"
#include "vorn-storage/src/write.h"
#include "vorn-storage/src/write_watch_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn_storage;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Partition;
using vorn_storage::testing::MemoryStore;
using vorn_storage::testing::random_bytes;
using vorn_storage::testing::run;
using vorn_storage::testing::WatchedWrite;

constexpr const char* kTempSuffix = ".~vorntemp";

void put_bytes(const fs::path& p, std::span<const uint8_t> data) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

TEST(WriteWatch, APrefixGrowsOnlyOverStretchesThatReachItsEnd) {
  struct Step {
    std::uint64_t start, end;
    std::optional<std::uint64_t> heard;  // none: the prefix did not grow
  };
  const Step steps[] = {
      {4, 8, std::nullopt},                            // beyond a hole
      {10, 12, std::nullopt}, {0, 2, 2},   {2, 4, 8},  // fills the hole and takes the stretch beyond it
      {8, 8, std::nullopt},   {6, 9, 9},               // overlaps what is in
      {0, 3, std::nullopt},   {9, 10, 12}, {12, 20, 20},
  };
  auto heard = std::make_shared<WatchedWrite>(fs::path(), std::vector<uint8_t>());
  write_watch::Prefix prefix(heard);
  std::vector<std::uint64_t> expected;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.start) + ".." + std::to_string(s.end));
    const std::size_t before = heard->pass_prefixes.size();
    prefix.add(s.start, s.end);
    if (!s.heard) {
      EXPECT_EQ(heard->pass_prefixes.size(), before);
      continue;
    }
    ASSERT_EQ(heard->pass_prefixes.size(), before + 1);
    EXPECT_EQ(heard->pass_prefixes.back(), *s.heard);
  }
}

// A watcher hears of a file the store writes whole at the watched path: the
// file and its size first, then each growth of the part written from the
// first byte on, whose bytes are then in the file, and the end once the file
// has its name. A part of a content, or another path, is not heard of; a
// failed write is heard of as one.
TEST(WriteWatch, AWatcherHearsOfAWholeWriteAsItsBytesLandAndOfItsEndOnceTheFileIsNamed) {
  auto store = std::make_shared<MemoryStore>();
  Context context;
  context.bytes.fill(0x42);
  const Partition partition{};
  const std::vector<uint8_t> before = random_bytes(6'000'000, 41);
  std::vector<uint8_t> after = before;
  for (size_t i = 3'000'000; i < 3'000'064; ++i) after[i] ^= 0x5a;
  auto old_address =
      run(write::write_content({}, Bytes::copy_from(before), store, partition, context, nullptr, {}, std::nullopt));
  auto new_address =
      run(write::write_content({}, Bytes::copy_from(after), store, partition, context, nullptr, {}, std::nullopt));
  ASSERT_TRUE(old_address && new_address);
  constexpr time_t kSeconds = 1'600'000'000;
  const read::KnownContent known{*old_address, before.size(), uint64_t{kSeconds} * 1000 + 250};
  enum class Outcome { heard, not_heard, failed };
  struct Case {
    const char* name;
    bool from_old_file;
    bool watch_another_path;
    std::optional<read::Range> range;
    bool writes_fail;
    Outcome outcome;
  };
  const Case cases[] = {
      {"from the store", false, false, std::nullopt, false, Outcome::heard},
      {"shared leaves copied from the old file", true, false, std::nullopt, false, Outcome::heard},
      {"a part of the content", false, false, read::Range{1'000'000, 5'000'000}, false, Outcome::not_heard},
      {"another path watched", false, true, std::nullopt, false, Outcome::not_heard},
      {"the file refuses its writes", false, false, std::nullopt, true, Outcome::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path target = dir.path() / "scene.blend";
    put_bytes(target, before);
    const struct timespec times[2] = {{kSeconds, 250'000'000}, {kSeconds, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    auto heard = std::make_shared<WatchedWrite>(target, after);
    std::expected<read::FileRead, error::StorageError> result = std::unexpected(error::StorageError::internal("unset"));
    {
      // Reached through another spelling of the same path, as a caller may.
      const write_watch::Watch watch(
          c.watch_another_path ? dir.path() / "other.blend" : dir.path() / "." / "scene.blend", heard);
      vorn_io::testing::FaultHooks hooks;
      // Every write refused: how many calls the writer makes depends on how
      // the pieces gather into batches.
      if (c.writes_fail)
        hooks.pwritev = [](int, const iovec*, int, off_t) -> ssize_t {
          errno = EIO;
          return -1;
        };
      result = run(read::read_into_file({}, c.range, store, target, kTempSuffix, partition, *new_address, nullptr,
                                        c.from_old_file ? std::optional(known) : std::nullopt));
    }
    EXPECT_EQ(write_watch::watcher_of(target), nullptr) << "the watch ended with its owner";
    if (c.outcome == Outcome::failed) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(heard->starts, 1);
      EXPECT_EQ(heard->ends, std::vector<bool>{false});
      EXPECT_TRUE(heard->last_pass_in_place);
      continue;
    }
    ASSERT_TRUE(result) << result.error().to_string();
    if (c.outcome == Outcome::not_heard) {
      EXPECT_EQ(heard->starts, 0);
      EXPECT_TRUE(heard->pass_prefixes.empty());
      EXPECT_TRUE(heard->ends.empty());
      continue;
    }
    EXPECT_EQ(heard->starts, 1);
    EXPECT_EQ(heard->totals, std::vector<std::uint64_t>{after.size()});
    ASSERT_FALSE(heard->pass_prefixes.empty());
    EXPECT_EQ(heard->pass_prefixes.back(), after.size());
    EXPECT_TRUE(heard->grew_each_time);
    EXPECT_TRUE(heard->last_pass_in_place);
    EXPECT_EQ(heard->ends, std::vector<bool>{true});
    EXPECT_TRUE(heard->named_when_ended) << "the end is told once the file has its name";
  }
}

}  // namespace
