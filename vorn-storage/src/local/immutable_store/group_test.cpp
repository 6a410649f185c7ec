/*
 * Flushes one store group in a temporary directory and checks what reaches the disk. Tests put
 * entries into in-memory buckets and mark them dirty, run a flush, then look at raw file bytes,
 * directory names, the group's level counters and the entries a fresh group reads back. Every
 * coroutine runs to its end before the test goes on, so each check sees a finished step. Fault
 * hooks count syncs or make renames fail for as long as their object lives.
 */
#include "vorn-storage/src/local/immutable_store/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn_storage::local::immutable_store;
using vorn_io::testing::FaultHooks;

// Blocks the calling thread until the coroutine ends. An empty result from block_on becomes an
// exception, so a task that did not finish cannot pass for a result.
template <class T>
T run_group(boost::asio::awaitable<T> body) {
  auto done = vorn_base::runtime::core_runtime().block_on(std::move(body));
  if (!done) throw std::runtime_error("task did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*done);
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_group_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
// Checks no bounds: `at` + 4 must not pass the end of `b`.
uint32_t le32_at(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// The sorted set makes comparisons independent of directory order. Subdirectories are not entered,
// so the pack folder counts as the single name "pack".
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// 42 in decimal: the directory is named "2a", while the log message checked below says "group 42".
constexpr uint32_t kFlushGroup = 0x2a;

// `byte1` picks the bucket. At level 256 it is the bucket number itself (0x10 goes to index_10),
// at level 32 its top five bits are (0x28 >> 3 = 5), and at level 1 everything lands in bucket 0.
// `n` keeps addresses with the same `byte1` apart.
ImmutableStoreEntry entry_for(uint8_t byte1, uint8_t n) {
  ImmutableStoreEntry e{};
  e.address.hash.bytes[0] = kFlushGroup;
  e.address.hash.bytes[1] = byte1;
  e.address.hash.bytes[2] = n;
  e.partition.bytes[0] = 1;
  e.data.flags = 0x8;
  e.data.size_payload = 3;
  return e;
}

class GroupFlushTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  fs::path group_dir() const { return tmp / "index" / "2a"; }

  // `level` is the bucket count in memory and `committed` the one the marker on disk records, 0
  // when there is none. `capacity` is how many entries a bucket may hold before the group grows.
  std::shared_ptr<ImmutableStoreGroup> make_group(uint64_t level, uint64_t committed, uint64_t capacity,
                                                  uint32_t version) {
    return std::make_shared<ImmutableStoreGroup>(group_dir(), level, committed, capacity, version);
  }

  // Adds an entry the way the store does: bucket by hash at the group's level, marked dirty.
  void add(const std::shared_ptr<ImmutableStoreGroup>& group, const ImmutableStoreEntry& entry) {
    // The coroutine reaches its captures through this closure, so the closure must be a named
    // local that outlives the blocking run below.
    auto body = [&]() -> boost::asio::awaitable<void> {
      auto find = ImmutableStoreGroup::bucket_for_write(group, entry.address.hash);
      auto [b, guard] = co_await std::move(find);
      if (!guard->loaded) {
        // A bucket first written in this run has no file yet.
        guard->loaded = true;
      }
      // The mark is set while the guard is still held, so whoever takes the bucket next finds
      // entry and mark together.
      guard->insert(entry);
      group->dirty[b].store(true);
    };
    run_group(body());
  }

  // The flush lock and the share of the write anchor both live in the coroutine frame, so they
  // cover the whole flush and are let go only when it has returned.
  std::expected<void, LocalImmutableStoreError> flush(const std::shared_ptr<ImmutableStoreGroup>& group, bool durable) {
    auto body = [&]() -> boost::asio::awaitable<std::expected<void, LocalImmutableStoreError>> {
      auto lock_op = vorn_storage::local::fan_out::lock_flush(group->flush_lock, group->write_anchor);
      auto held = co_await std::move(lock_op);
      auto share = vorn_storage::local::fan_out::write_share(group->write_anchor);
      auto op = flush_locked_group(group, kFlushGroup, tmp.path(), durable);
      auto done = co_await std::move(op);
      co_return done;
    };
    return run_group(body());
  }

  // The entries of bucket b as a fresh group reads them from disk.
  std::vector<ImmutableStoreEntry> on_disk(uint32_t b) {
    // At level 256 any number from index_00 to index_ff can be asked for, whichever level wrote
    // the file: bucket 5 of a level 32 group is read here as index_05.
    auto fresh = make_group(256, 0, 1000, 5);
    auto cell = fresh->bucket(b);
    auto loaded = run_group(ImmutableStoreBucket::deserialize(tmp.path(), kFlushGroup, b, cell, fresh, nullptr));
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return cell->bucket.entries.to_vec();
  }
};

// Counts fsync and fdatasync together and still performs the real call. The hooks capture `this`,
// so the object has to stay where it was built. `calls` is declared before `hooks` and therefore
// outlives it.
struct SyncCount {
  std::atomic<int> calls{0};
  FaultHooks hooks;
  SyncCount() {
    hooks.fsync = [this](int fd) {
      calls.fetch_add(1);
      return FaultHooks::real().fsync(fd);
    };
    hooks.fdatasync = [this](int fd) {
      calls.fetch_add(1);
      return FaultHooks::real().fdatasync(fd);
    };
  }
};

TEST_F(GroupFlushTest, PlainFlushRecordsUnsettledSizesAndSyncsNothing) {
  auto group = make_group(256, 0, 1000, 4);
  auto stored =
      run_group(group->packstore.store(vorn_storage::packstore::Bytes::copy_from(std::vector<uint8_t>{1, 2, 3})));
  ASSERT_TRUE(stored);
  add(group, entry_for(0x10, 1));
  // Installed after the pack store and the insert, so only syncs made by the flush are counted.
  SyncCount syncs;
  ASSERT_TRUE(flush(group, false));
  EXPECT_EQ(syncs.calls.load(), 0);
  const auto bytes = read_group_bytes(group_dir() / "index_10");
  ASSERT_EQ(bytes.size(), 16u + 100);
  EXPECT_EQ(le32_at(bytes, 0), 4u);
  // Comes to 0x81000001. A durable flush leaves 0x80000000 here, so the bits below the top one
  // tell of the unsynced pack file.
  EXPECT_EQ(le32_at(bytes, 4), 0x80000000u | (1u << 24) | 1u);  // pack file 1 ...
  EXPECT_EQ(le32_at(bytes, 12), 3u);                            // ... at 3 bytes
  EXPECT_FALSE(group->dirty[0x10].load());
  // A version 4 group has no level files.
  EXPECT_EQ(names_in(group_dir()), (std::set<std::string>{"index_10", "pack"}));
}

// The pack file is synced along with the bucket, so its length needs no later check: the word at 4
// keeps just its top bit and the one at 12 is zero.
TEST_F(GroupFlushTest, DurableFlushSyncsPackFilesAndRecordsNothing) {
  auto group = make_group(256, 0, 1000, 4);
  ASSERT_TRUE(
      run_group(group->packstore.store(vorn_storage::packstore::Bytes::copy_from(std::vector<uint8_t>{1, 2, 3}))));
  add(group, entry_for(0x10, 1));
  SyncCount syncs;
  ASSERT_TRUE(flush(group, true));
  EXPECT_GE(syncs.calls.load(), 3);  // the pack file, the bucket file, its directory
  const auto bytes = read_group_bytes(group_dir() / "index_10");
  EXPECT_EQ(le32_at(bytes, 4), 0x80000000u);
  EXPECT_EQ(le32_at(bytes, 12), 0u);
  // Nothing left: a second durable flush only syncs what is dirty (nothing).
  const int before = syncs.calls.load();
  ASSERT_TRUE(flush(group, true));
  EXPECT_EQ(syncs.calls.load(), before);
}

TEST_F(GroupFlushTest, PayloadsOfAPackFileCutShortByACrashAreClearedOnReload) {
  // Without sync the bucket records how long the pack file was; a crash that
  // loses the unsynced tail is noticed when the bucket is read again. A
  // durable flush records nothing: its pack files were synced.
  for (const bool durable : {false, true}) {
    // A fresh directory per round makes the payload land in pack file 1 both times, which the
    // check on `pack_file` relies on.
    test_support::TempDir dir;
    const fs::path gdir = dir / "index" / "2a";
    auto group = std::make_shared<ImmutableStoreGroup>(gdir, 256, 0, 1000, 4);
    auto at = run_group(group->packstore.store(vorn_storage::packstore::Bytes::copy_from(std::vector<uint8_t>(6, 7))));
    ASSERT_TRUE(at);
    // The payload takes 6 bytes of the pack file. Once the file is cut to 2 bytes, the recorded
    // length of 6 no longer fits and the payload counts as lost.
    ImmutableStoreEntry entry = entry_for(0x44, 1);
    entry.data.flags |= FLAG_LOCAL_PAYLOAD;
    entry.data.size_payload = 6;
    entry.data.pack_file = at->first;
    entry.data.pack_offset = at->second;
    {
      auto cell = group->bucket(0x44);
      cell->bucket.loaded = true;
      cell->bucket.insert(entry);
      group->dirty[0x44].store(true);
    }
    auto body = [&]() -> boost::asio::awaitable<std::expected<void, LocalImmutableStoreError>> {
      auto op = flush_locked_group(group, kFlushGroup, dir.path(), durable);
      auto done = co_await std::move(op);
      co_return done;
    };
    ASSERT_TRUE(run_group(body()));
    // The writing group is gone before its pack file is cut, so the reopened one knows only what
    // the disk holds.
    group.reset();
    fs::resize_file(gdir / "pack" / "1", 2);  // what the disk kept

    auto reopened = std::make_shared<ImmutableStoreGroup>(gdir, 256, 0, 1000, 4);
    auto cell = reopened->bucket(0x44);
    ASSERT_TRUE(run_group(ImmutableStoreBucket::deserialize(dir.path(), kFlushGroup, 0x44, cell, reopened, nullptr)));
    const auto got = cell->bucket.entries.to_vec();
    ASSERT_EQ(got.size(), 1u);
    // The entry itself survives in both rounds. Without sync its `pack_file` is reset to 0 and the
    // bucket is marked dirty, so that the correction gets written. After a durable flush no length
    // was recorded, so the cut goes unnoticed and the entry still names pack file 1.
    EXPECT_EQ(got[0].data.pack_file, durable ? 1u : 0u) << durable;
    EXPECT_EQ(reopened->dirty[0x44].load(), !durable) << durable;
  }
}

TEST_F(GroupFlushTest, TooManyUnsettledPackFilesAreSyncedInstead) {
  fs::create_directories(group_dir() / "pack");
  // These files exist before the group is made and were never synced, so they count as unsettled
  // although this group stored nothing in them.
  for (int i = 1; i <= 14; ++i) std::ofstream(group_dir() / "pack" / std::to_string(i)) << "x";
  auto group = make_group(256, 0, 1000, 4);
  add(group, entry_for(0x10, 1));
  ASSERT_TRUE(flush(group, false));
  // The flush was not durable, yet the header looks like that of a durable one: with this many
  // pack files no lengths are recorded.
  EXPECT_EQ(le32_at(read_group_bytes(group_dir() / "index_10"), 4), 0x80000000u);
}

TEST_F(GroupFlushTest, GrownGroupFansOutAndCommitsItsLevel) {
  fs::create_directories(group_dir());
  // At level 1 all nine entries share bucket 0, well over the capacity of 4, so the flush has to
  // fan out. At level 32 five of them go to bucket 0 and four to bucket 5. Bucket 0 then holds one
  // more than the capacity, and the group still stops at 32.
  auto group = make_group(1, 1, 4, 5);
  std::vector<ImmutableStoreEntry> added;
  for (uint8_t i = 0; i < 9; ++i) {
    // byte 1 in buckets 0 (0x00..0x07) and 5 (0x28..0x2f) of level 32
    added.push_back(entry_for(i < 5 ? static_cast<uint8_t>(i) : static_cast<uint8_t>(0x28 + i - 5), i));
    add(group, added.back());
  }
  ASSERT_TRUE(flush(group, false));
  EXPECT_EQ(group->level.load(), 32u);
  EXPECT_EQ(group->committed_level, 32u);
  EXPECT_EQ(group->pending_level, 0u);
  // Buckets without entries get no file, and neither the pending marker nor any ".new" file is
  // left once the level is committed.
  EXPECT_EQ(names_in(group_dir()), (std::set<std::string>{"index_00", "index_05", "level"}));
  const auto marker = read_group_bytes(group_dir() / "level");
  ASSERT_EQ(marker.size(), 16u);
  EXPECT_EQ(std::string(marker.begin(), marker.begin() + 4), "LVNO");
  EXPECT_EQ(le32_at(marker, 4), 1u);
  EXPECT_EQ(le32_at(marker, 8), 32u);
  EXPECT_EQ(le32_at(marker, 12), 0u);
  EXPECT_EQ(on_disk(0), std::vector<ImmutableStoreEntry>(added.begin(), added.begin() + 5));
  EXPECT_EQ(on_disk(5), std::vector<ImmutableStoreEntry>(added.begin() + 5, added.end()));
  for (uint32_t b = 0; b < 32; ++b) EXPECT_FALSE(group->needs_flush(b)) << b;

  // Later writes land in the new buckets and are written in place.
  const auto late = entry_for(0xF9, 77);
  add(group, late);
  ASSERT_TRUE(flush(group, false));
  EXPECT_EQ(on_disk(31), std::vector<ImmutableStoreEntry>{late});
}

TEST_F(GroupFlushTest, SmallGroupStaysAtItsLevel) {
  fs::create_directories(group_dir());
  // Bytes 0 to 3 all fall into bucket 0, which is then exactly full. Four entries against a
  // capacity of 4 do not make the group grow. The committed level already equals the level, so no
  // marker is written either.
  auto group = make_group(32, 32, 4, 5);
  for (uint8_t i = 0; i < 4; ++i) add(group, entry_for(i, i));
  ASSERT_TRUE(flush(group, false));
  EXPECT_EQ(group->level.load(), 32u);
  EXPECT_EQ(names_in(group_dir()), (std::set<std::string>{"index_00"}));
}

TEST_F(GroupFlushTest, NewGroupWritesItsFirstMarker) {
  // Committed level 0 means no marker exists yet. The flush must write one although the level does
  // not change, and it creates the group's directory as well.
  auto group = make_group(1, 0, 1000, 5);
  add(group, entry_for(0x80, 1));
  ASSERT_TRUE(flush(group, false));
  EXPECT_EQ(group->committed_level, 1u);
  EXPECT_EQ(names_in(group_dir()), (std::set<std::string>{"index_00", "level"}));
  EXPECT_EQ(le32_at(read_group_bytes(group_dir() / "level"), 8), 1u);
}

TEST_F(GroupFlushTest, UncommittedFanOutRefusesPlainBucketWrites) {
  // In memory the group is at level 32 while the disk is still at 1. Both levels use the name
  // index_00, so writing bucket 0 of level 32 alone would replace the file that holds the whole
  // group at level 1, under a marker that still says 1.
  auto group = make_group(32, 1, 4, 5);
  add(group, entry_for(0x00, 1));
  auto body = [&]() -> boost::asio::awaitable<std::expected<void, LocalImmutableStoreError>> {
    auto read_op = read_bucket(group->bucket(0));
    auto reading = co_await std::move(read_op);
    auto op = ImmutableStoreBucket::serialize(tmp.path(), group, kFlushGroup, 0, std::move(reading), false);
    auto done = co_await std::move(op);
    co_return done;
  };
  auto refused = run_group(body());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Bucket left dirty for the uncommitted fan-out of its group");
  EXPECT_TRUE(group->dirty[0].load());
  // The delayed flush leaves it for the group flush.
  run_group(ImmutableStoreGroup::flush_delayed_buckets(group, kFlushGroup, tmp.path()));
  EXPECT_TRUE(group->dirty[0].load());
  EXPECT_FALSE(fs::exists(group_dir() / "index_00"));
}

TEST_F(GroupFlushTest, DelayedFlushWritesMarkedBucketsWithoutSync) {
  auto group = make_group(1, 0, 1000, 5);
  add(group, entry_for(0x33, 1));
  // A second kind of mark beside `dirty`; `pending_flush` returns None only if the delayed flush
  // has cleared both.
  group->access_dirty[0].store(true);
  SyncCount syncs;
  run_group(ImmutableStoreGroup::flush_delayed_buckets(group, kFlushGroup, tmp.path()));
  EXPECT_EQ(syncs.calls.load(), 0);
  EXPECT_EQ(group->pending_flush(), PendingFlush::None);
  EXPECT_EQ(group->committed_level, 1u);  // the first marker goes before the bucket
  EXPECT_EQ(names_in(group_dir()), (std::set<std::string>{"index_00", "level"}));
}

TEST_F(GroupFlushTest, DelayedFlushThatCannotMarkTheGroupLogsAnErrorAndWritesNothing) {
  auto group = make_group(1, 0, 1000, 5);
  add(group, entry_for(0x33, 1));
  // A file where the group's folder belongs: its first level marker cannot go.
  fs::create_directories(tmp / "index");
  std::ofstream(group_dir()) << "x";
  vorn_base::testing::LogCapture logs;
  run_group(ImmutableStoreGroup::flush_delayed_buckets(group, kFlushGroup, tmp.path()));
  // The mark has to survive the failure, or the entry would never be written by a later flush.
  EXPECT_TRUE(group->dirty[0].load());
  EXPECT_EQ(group->committed_level, 0u);
  EXPECT_TRUE(fs::is_regular_file(group_dir()));
  std::vector<vorn_base::testing::LogRecord> lines;
  // Other parts of the program may log meanwhile, so only records of the store's own target are
  // counted.
  for (const auto& r : logs.records()) {
    if (r.target == "vorn_storage::local::immutable_store") lines.push_back(r);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, vorn_base::log::Level::Error);
  EXPECT_TRUE(lines[0].message.starts_with("Failed to write level marker for group 42: ")) << lines[0].message;
}

TEST_F(GroupFlushTest, FailedBucketWriteLeavesItMarked) {
  auto group = make_group(256, 0, 1000, 4);
  add(group, entry_for(0x10, 1));
  {
    FaultHooks hooks;
    // The bucket file is put in place by a rename, so failing it leaves no index_10 at all rather
    // than a partial one.
    hooks.rename = [](const char*, const char*) {
      errno = EIO;
      return -1;
    };
    auto failed = flush(group, false);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("Failed to serialize storage bucket: "))
        << failed.error().to_string();
  }
  EXPECT_TRUE(group->dirty[0x10].load());
  EXPECT_FALSE(fs::exists(group_dir() / "index_10"));
  // The hooks ended with the block above, so renames work again and the same group can simply
  // flush once more.
  ASSERT_TRUE(flush(group, false));
  EXPECT_EQ(on_disk(0x10).size(), 1u);
}

TEST_F(GroupFlushTest, FailedCommitIsFinishedByTheNextFlush) {
  fs::create_directories(group_dir());
  // Three entries against a capacity of 2 force a fan-out of bucket 0.
  auto group = make_group(1, 1, 2, 5);
  std::vector<ImmutableStoreEntry> added;
  for (uint8_t i = 0; i < 3; ++i) {
    added.push_back(entry_for(static_cast<uint8_t>(i * 0x40), i));
    add(group, added.back());
  }
  {
    // The renames fail: the pending marker stays.
    FaultHooks hooks;
    hooks.rename = [](const char* from, const char* to) {
      // Only the new bucket files are held back. Other renames go through, so the pending marker
      // reaches the disk before the commit fails.
      if (std::string_view(from).ends_with(".new")) {
        errno = EIO;
        return -1;
      }
      return FaultHooks::real().rename(from, to);
    };
    auto failed = flush(group, false);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("Failed to rename .new bucket file during fan-out commit"))
        << failed.error().to_string();
  }
  // Memory and disk both remember the unfinished change, which lets the next flush complete it
  // instead of starting another.
  EXPECT_NE(group->pending_level, 0u);
  EXPECT_TRUE(fs::exists(group_dir() / "level.pending"));
  ASSERT_TRUE(flush(group, false));
  EXPECT_EQ(group->pending_level, 0u);
  EXPECT_EQ(group->committed_level, group->level.load());
  EXPECT_FALSE(fs::exists(group_dir() / "level.pending"));
  // Counting over all buckets of the final level shows that no entry was lost or doubled, without
  // fixing which level the group grew to.
  size_t total = 0;
  for (uint32_t b = 0; b < group->level.load(); ++b)
    if (fs::exists(group_dir() / fmt::format("index_{:02x}", b))) total += on_disk(b).size();
  EXPECT_EQ(total, added.size());
}

}  // namespace
