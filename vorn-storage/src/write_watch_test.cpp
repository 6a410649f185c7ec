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

namespace {

namespace fs = std::filesystem;
using namespace vorn_storage;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Partition;
using vorn_storage::testing::MemoryStore;
using vorn_storage::testing::random_bytes;
using vorn_storage::testing::run;

constexpr const char* kTempSuffix = ".~vorntemp";

// What a watcher heard, with the check that each prefix it was told of was
// in the file, byte for byte, when it was told.
class Heard final : public write_watch::Watcher {
 public:
  Heard(fs::path path, std::vector<uint8_t> content) : path_(std::move(path)), content_(std::move(content)) {}
  ~Heard() override {
    if (own_ >= 0) ::close(own_);
  }

  void started(int fd, std::uint64_t total) noexcept override {
    std::lock_guard held(mu_);
    ++starts;
    totals.push_back(total);
    if (own_ >= 0) ::close(own_);
    own_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    checked_ = 0;
  }
  void written(std::uint64_t prefix) noexcept override {
    std::lock_guard held(mu_);
    if (!prefixes.empty() && prefix <= prefixes.back()) grew_each_time = false;
    prefixes.push_back(prefix);
    std::vector<uint8_t> bytes(prefix - checked_);
    const ssize_t got = ::pread(own_, bytes.data(), bytes.size(), static_cast<off_t>(checked_));
    if (got != static_cast<ssize_t>(bytes.size()) || prefix > content_.size() ||
        !std::equal(bytes.begin(), bytes.end(), content_.begin() + static_cast<std::ptrdiff_t>(checked_)))
      in_place_when_told = false;
    checked_ = prefix;
  }
  void ended(bool complete) noexcept override {
    std::lock_guard held(mu_);
    ends.push_back(complete);
    struct stat named {
    }, open{};
    named_when_ended = ::stat(path_.c_str(), &named) == 0 && ::fstat(own_, &open) == 0 && named.st_dev == open.st_dev &&
                       named.st_ino == open.st_ino;
  }

  int starts = 0;
  std::vector<std::uint64_t> totals;
  std::vector<std::uint64_t> prefixes;
  std::vector<bool> ends;
  bool grew_each_time = true;
  bool in_place_when_told = true;
  bool named_when_ended = false;

 private:
  fs::path path_;
  std::vector<uint8_t> content_;
  std::mutex mu_;
  int own_ = -1;
  std::uint64_t checked_ = 0;
};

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
  auto heard = std::make_shared<Heard>(fs::path(), std::vector<uint8_t>());
  write_watch::Prefix prefix(heard);
  std::vector<std::uint64_t> expected;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.start) + ".." + std::to_string(s.end));
    const std::size_t before = heard->prefixes.size();
    prefix.add(s.start, s.end);
    if (!s.heard) {
      EXPECT_EQ(heard->prefixes.size(), before);
      continue;
    }
    ASSERT_EQ(heard->prefixes.size(), before + 1);
    EXPECT_EQ(heard->prefixes.back(), *s.heard);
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
    auto heard = std::make_shared<Heard>(target, after);
    std::expected<read::FileRead, error::StorageError> result = std::unexpected(error::StorageError::internal("unset"));
    {
      // Reached through another spelling of the same path, as a caller may.
      const write_watch::Watch watch(
          c.watch_another_path ? dir.path() / "other.blend" : dir.path() / "." / "scene.blend", heard);
      vorn_io::testing::FaultHooks hooks;
      int writes = 0;
      if (c.writes_fail)
        hooks.pwritev = [&writes](int fd, const iovec* iov, int count, off_t at) -> ssize_t {
          if (++writes > 2) {
            errno = EIO;
            return -1;
          }
          return vorn_io::testing::FaultHooks::real().pwritev(fd, iov, count, at);
        };
      result = run(read::read_into_file({}, c.range, store, target, kTempSuffix, partition, *new_address, nullptr,
                                        c.from_old_file ? std::optional(known) : std::nullopt));
    }
    EXPECT_EQ(write_watch::watcher_of(target), nullptr) << "the watch ended with its owner";
    if (c.outcome == Outcome::failed) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(heard->starts, 1);
      EXPECT_EQ(heard->ends, std::vector<bool>{false});
      EXPECT_TRUE(heard->in_place_when_told);
      continue;
    }
    ASSERT_TRUE(result) << result.error().to_string();
    if (c.outcome == Outcome::not_heard) {
      EXPECT_EQ(heard->starts, 0);
      EXPECT_TRUE(heard->prefixes.empty());
      EXPECT_TRUE(heard->ends.empty());
      continue;
    }
    EXPECT_EQ(heard->starts, 1);
    EXPECT_EQ(heard->totals, std::vector<std::uint64_t>{after.size()});
    ASSERT_FALSE(heard->prefixes.empty());
    EXPECT_EQ(heard->prefixes.back(), after.size());
    EXPECT_TRUE(heard->grew_each_time);
    EXPECT_TRUE(heard->in_place_when_told);
    EXPECT_EQ(heard->ends, std::vector<bool>{true});
    EXPECT_TRUE(heard->named_when_ended) << "the end is told once the file has its name";
  }
}

}  // namespace
