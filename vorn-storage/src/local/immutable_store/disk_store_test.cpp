// The immutable store on disk: opening, the info file, reloading after
// another store object (standing in for another process) changed the root.
#include "vorn-storage/src/local/immutable_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/fan_out.h"

#include <fmt/format.h>

namespace {

using namespace vorn_storage::local::immutable_store;
namespace leaf = vorn_base::error;

// A task that fails to finish throws, while a store error inside T is returned for the test to
// examine. The call blocks, so locals that a coroutine refers to outlive it.
template <class T>
T run_disk_store(boost::asio::awaitable<T> body) {
  auto r = vorn_base::runtime::core_runtime().block_on(std::move(body));
  if (!r) throw std::runtime_error("task failed");
  return std::move(*r);
}

// A file that cannot be opened gives an empty vector, so comparing with the expected bytes then
// fails instead of throwing.
std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

ImmutableStoreOptions disk_options() {
  ImmutableStoreOptions o;
  o.flush_delay_secs = 3600;  // flushes in these tests are explicit
  o.retain = true;
  return o;
}

TEST(DiskStore, OpeningANewRootWritesTheInfoFile) {
  test_support::TempDir dir;
  auto opened = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE(opened->second) << "the opening claim comes back";
  const auto info = file_bytes(dir / "immutable" / "info");
  // Twelve bytes in all: four letters, four zeros and four 0xFF. The short-file tests below rely
  // on this length.
  const std::vector<uint8_t> want = {'I', 'S', '_', 'I', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(info, want);
  EXPECT_TRUE(std::filesystem::exists(dir / "immutable" / "lock"));
  auto& store = opened->first;
  // The first group, one in the middle and the last stand for all 256. A new root puts them at
  // level 1, which means one bucket per group, in the current layout.
  for (uint32_t g : {0u, 77u, 255u}) {
    EXPECT_EQ(store->group(g).level.load(), 1u);
    EXPECT_EQ(store->group(g).version.load(), 5u);
  }
  // The last argument of the opening call was false, so the whole index is not loaded up front.
  EXPECT_FALSE(store->index_loaded());
}

TEST(DiskStore, AShortInfoFileFailsTheOpeningAndStays) {
  test_support::TempDir dir;
  // The folder must exist before the file can be written. The text is eleven characters, one short
  // of the twelve an info file has.
  std::filesystem::create_directories(dir / "immutable");
  { std::ofstream(dir / "immutable" / "info", std::ios::binary) << "IS_I0000000"; }
  auto opened = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(),
            "Failed to create data store for repository.: Info file is 11 bytes, expected 12");
  // The failed opening must leave the file as it was. Replacing it with a new one would turn a
  // damaged store into an apparently fresh one.
  EXPECT_EQ(std::filesystem::file_size(dir / "immutable" / "info"), 11u);
}

TEST(DiskStore, APayloadPutOnDiskIsReadBack) {
  test_support::TempDir dir;
  auto opened = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false));
  ASSERT_TRUE(opened);
  auto store = opened->first;
  // Gives up the claim from the opening, so that the put and the read below have to take their
  // own.
  opened->second.reset();
  std::vector<uint8_t> bytes(65536);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
  Address a{vorn_storage::hash::hash_slice(bytes), {}};
  Partition p;
  const Fragment h{0, 65536, 65536};
  ASSERT_TRUE(run_disk_store(store->put(store, p, a, h, Bytes::copy_from(bytes), false)));
  std::vector<uint8_t> out(65536);
  // No flush comes between the put and this read, so the store must find the payload through an
  // index entry it has not yet written to disk.
  auto got = run_disk_store(store->get_into(store, p, a, std::span<uint8_t>(out)));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(out, bytes);
}

TEST(DiskStore, AForcedPutIsToldAtInfo) {
  test_support::TempDir dir;
  auto opened = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false));
  ASSERT_TRUE(opened);
  auto store = opened->first;
  opened->second.reset();
  std::vector<uint8_t> bytes(4096, 7);
  Address a{vorn_storage::hash::hash_slice(bytes), {}};
  const Fragment h{0, 4096, 4096};
  ASSERT_TRUE(run_disk_store(store->put(store, Partition{}, a, h, Bytes::copy_from(bytes), false)));
  // Capturing starts after the first, ordinary put, so just the forced one is observed. Detail is
  // used to catch lower levels too; otherwise a message logged below Info would look as if it were
  // absent.
  vorn_base::testing::LogCapture logs(vorn_base::log::Level::Detail);
  ASSERT_TRUE(run_disk_store(store->put(store, Partition{}, a, h, Bytes::copy_from(bytes), /*force=*/true)));
  std::vector<vorn_base::testing::LogRecord> told;
  for (const auto& r : logs.records()) {
    // Other messages may be captured as well, so records are picked by their text before they are
    // counted.
    if (r.message == "Force overwrite fragment in local store") told.push_back(r);
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, vorn_base::log::Level::Info);
  EXPECT_EQ(told[0].target, "vorn_storage::local::immutable_store");
  std::vector<uint8_t> out(4096);
  // The forced put replaced an entry that was already there, and the address must still lead to
  // the same bytes.
  ASSERT_TRUE(run_disk_store(store->get_into(store, Partition{}, a, std::span<uint8_t>(out))));
  EXPECT_EQ(out, bytes);
}

// Two store objects on one root stand in for two processes: each keeps its
// own view of the epoch.
TEST(DiskStore, AWritingClaimMakesTheOtherStoreReloadOnce) {
  test_support::TempDir dir;
  auto a = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
  auto b = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
  // The count is compared with this starting value, so the test does not depend on whether opening
  // itself reloads.
  const uint64_t before = b->refresh_count();
  {
    // Each claim lives in its own braces and is released before the other store asks for one. A
    // claim kept here could stand in the way of the writing claim below.
    auto reading = run_disk_store(b->claim(false));
    ASSERT_TRUE(reading && *reading);
  }
  EXPECT_EQ(b->refresh_count(), before) << "nobody wrote yet";
  {
    // No data is written. Taking a writing claim is enough to move the epoch, which is what the
    // other store notices at its next claim.
    auto writing = run_disk_store(a->claim(true));
    ASSERT_TRUE(writing && *writing);
  }
  {
    auto reading = run_disk_store(b->claim(false));
    ASSERT_TRUE(reading && *reading);
  }
  EXPECT_EQ(b->refresh_count(), before + 1);
  {
    auto again = run_disk_store(b->claim(false));
    ASSERT_TRUE(again && *again);
  }
  // The reload brought this store up to the new epoch, so a second reading claim finds nothing
  // new.
  EXPECT_EQ(b->refresh_count(), before + 1);
  EXPECT_EQ(a->refresh_count(), 0u) << "the writer's own claim never makes it stale";
}

// Whether another open of the directory's lock file could take the OS lock
// now: flock locks of one process conflict across separate opens.
bool os_lock_free(const std::filesystem::path& root) {
  const int fd = ::open((root / "immutable" / "lock").c_str(), O_RDONLY | O_CLOEXEC);
  // A lock file that cannot be opened counts as not free, so a wrong path fails the checks that
  // expect a free lock.
  if (fd < 0) return false;
  // LOCK_NB makes the call answer at once instead of waiting. If the lock is obtained, closing the
  // descriptor gives it back, so the probe itself leaves nothing locked.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The end of a tenure asks every group, the first and the last alike: a
// change not yet written in any group keeps the directory locked, and the
// pack files of every group the tenure read are closed when it ends.
TEST(DiskStore, ATenuresEndSeesEveryGroupsChangesAndClosesItsPackFiles) {
  test_support::TempDir dir;
  auto opened = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false));
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto store = opened->first;
  opened->second.reset();
  // Kept outside the loop, so the search for group 255 goes on with new contents where the search
  // for group 0 stopped.
  uint32_t seed = 0;
  for (const uint32_t g : {0u, 255u}) {
    SCOPED_TRACE(g);
    std::vector<uint8_t> bytes(4096);
    Address a;
    // A payload's group is the first byte of its hash, which cannot be chosen directly. New
    // contents are hashed until that byte equals g, which takes about 256 tries on average.
    do {
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((seed * 7919 + i * 31) >> 3);
      ++seed;
      a = Address{vorn_storage::hash::hash_slice(bytes), {}};
    } while (a.hash.bytes[0] != g);
    const Fragment h{0, 4096, 4096};
    ASSERT_TRUE(run_disk_store(store->put(store, {}, a, h, Bytes::copy_from(bytes), false)));
    EXPECT_TRUE(store->has_unflushed());
    // The put has already returned, so the lock is held on behalf of the change still in memory.
    // Releasing it would let another process write the same bucket and one of the two changes
    // would be lost.
    EXPECT_FALSE(os_lock_free(dir.path())) << "the unwritten bucket keeps the lock";
    ASSERT_TRUE(run_disk_store(store->flush(store, true)));
    EXPECT_FALSE(store->has_unflushed());
    // With nothing left unwritten, the end of the flush's tenure releases the OS lock.
    EXPECT_TRUE(os_lock_free(dir.path()));
    EXPECT_EQ(store->group(g).packstore.loaded_size(), 0u) << "the put's tenure closed the pack files";

    std::vector<uint8_t> out(4096);
    {
      // The span lasts until the closing brace. The read inside it opens pack files that must stay
      // open for later reads in the same span and be closed when it ends.
      auto span = run_disk_store(store->hold_for_command(store));
      ASSERT_TRUE(span && *span);
      auto got = run_disk_store(store->get_into(store, {}, a, std::span<uint8_t>(out)));
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_GT(store->group(g).packstore.loaded_size(), 0u) << "open while the span lasts";
    }
    EXPECT_EQ(out, bytes);
    // The span has ended, and the group's pack files must be closed with it. Checking group 0 and
    // group 255 shows that neither end of the range is skipped.
    EXPECT_EQ(store->group(g).packstore.loaded_size(), 0u);
    EXPECT_TRUE(os_lock_free(dir.path()));
  }
}

TEST(DiskStore, HoldsJoinACommandSpanThatCoversThem) {
  test_support::TempDir dir;
  auto store = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
  auto span = run_disk_store(store->hold_for_command(store));
  ASSERT_TRUE(span && *span);
  // The span is marked as such, which the holds below depend on: they join it when it covers what
  // they ask for.
  EXPECT_TRUE((*span)->spanning());
  auto covered = run_disk_store(store->hold(false));
  ASSERT_TRUE(covered);
  // Success with an empty value means there is nothing further to hold. Callers must tell this
  // apart from a failed hold, which has no value at all.
  EXPECT_FALSE(*covered) << "the command's span covers a read";
  auto writing = run_disk_store(store->hold(true));
  ASSERT_TRUE(writing);
  // A write needs more than the read span gives, so it receives a hold of its own even though the
  // span is still open.
  EXPECT_TRUE(*writing) << "a read span does not cover a write";
}

TEST(DiskStore, StoresWithoutALockNeverWait) {
  // Without a root path the store lives in memory and has no lock file, so there is no other
  // process to keep out.
  auto store = run_disk_store(LocalImmutableStore::create_claimed(std::nullopt, disk_options(), false)).value().first;
  auto held = run_disk_store(store->try_hold(true));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kind, TryHold::Kind::Unlocked);
  EXPECT_EQ(store->store_lock(), nullptr);
  auto claim = run_disk_store(store->claim(true));
  ASSERT_TRUE(claim);
  // The claim succeeds but is empty, since there is no lock to hold. Code that takes a claim must
  // accept this and not treat it as a failure.
  EXPECT_FALSE(*claim);
  EXPECT_TRUE(run_disk_store(store->is_available(store, std::chrono::milliseconds(100))));
  EXPECT_EQ(run_disk_store(store->fragment_count(store)), 0u);
}

}  // namespace

namespace {

// Creates the parent folders and replaces what the file held. The stream is a temporary, so the
// file is closed and complete when the function returns.
void write_disk_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(DiskStore, WholeIndexLoadsOnceAndReportsABucketItCannotRead) {
  test_support::TempDir dir;
  // A bucket file of a newer format in group 0: loading it fails, the file stays.
  std::vector<uint8_t> newer(16 + 100, 0);
  // The first byte of a bucket file gives its format version, and 7 is the number the error
  // message below has to name.
  newer[0] = 7;
  write_disk_file(dir / "immutable" / "index" / "00" / "index_00", newer);
  // With a level 1 marker the group is known to have one bucket, index_00. Without a marker, a
  // folder that holds bucket files is taken to be at level 256.
  const auto marker = vorn_storage::local::fan_out::LevelHeaderSegment(1).bytes;
  write_disk_file(dir / "immutable" / "index" / "00" / "level", std::vector<uint8_t>(marker.begin(), marker.end()));
  // The last argument asks for the whole index to be loaded during the opening. That load fails on
  // the planted file, and the opening must still succeed.
  auto opened = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), true));
  ASSERT_TRUE(opened) << "a failed whole-index load still opens the store";
  auto store = opened->first;
  opened->second.reset();
  EXPECT_FALSE(store->index_loaded());
  // The explicit load reports the failure that the opening passed over, with both the step and the
  // cause in its text.
  auto loaded = run_disk_store(store->load_index(store));
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().to_string().find("loading the store's index"), std::string::npos)
      << loaded.error().to_string();
  EXPECT_NE(loaded.error().to_string().find("Incompatible store version 7"), std::string::npos)
      << loaded.error().to_string();

  std::filesystem::remove(dir / "immutable" / "index" / "00" / "index_00");
  // The failure must not be remembered: once the unreadable file is gone, the same store object
  // loads its index.
  auto again = run_disk_store(store->load_index(store));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(store->index_loaded());
  EXPECT_TRUE(run_disk_store(store->deserialize_all_buckets())) << "a second load returns at once";
  ASSERT_TRUE(run_disk_store(store->refresh()));
  // After a reload the files may have changed, so an index loaded before it can no longer count as
  // complete.
  EXPECT_FALSE(store->index_loaded()) << "a reload drops the index";
}

TEST(DiskStore, DelayedFlushIsScheduledOncePerGroupAndNotForCopies) {
  test_support::TempDir dir;
  auto store = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
  ImmutableStoreGroup& group = store->group(9);
  run_disk_store([&]() -> boost::asio::awaitable<int> {
    // The lambda captures by reference, and its closure lasts until the end of this full
    // expression. That is long enough because run_disk_store returns only when the coroutine is
    // done.
    co_await store->flush_later(9, FLAG_COPIED);
    co_return 0;
  }());
  // A change that only concerns copied entries must not start the group's timer.
  EXPECT_FALSE(group.flush_scheduled.load()) << "changes to copied entries wait for another flush";
  run_disk_store([&]() -> boost::asio::awaitable<int> {
    co_await store->flush_later(9, 0);
    // The second request comes while the first is still pending. The flag is already set then, and
    // it stays set because the flush itself is an hour away.
    co_await store->flush_later(9, 0);
    co_return 0;
  }());
  EXPECT_TRUE(group.flush_scheduled.load());
}

TEST(DiskStore, AFlushWritesTheBucketsAnotherStoreObjectThenReads) {
  test_support::TempDir dir;
  ImmutableStoreOptions quick = disk_options();
  quick.flush_delay_secs = 0;  // the delayed flush runs at once
  auto writer = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), quick, false)).value().first;
  std::vector<uint8_t> bytes(1000, 0x5A);
  Address a{vorn_storage::hash::hash_slice(bytes), {}};
  ASSERT_TRUE(
      run_disk_store(writer->put(writer, Partition{}, a, Fragment{0, 1000, 1000}, Bytes::copy_from(bytes), false)));
  // The folder name is the first hash byte in two hex digits, so 0x0a gives "0a". A new store is
  // at level 1, so the group's one bucket is index_00.
  const auto bucket_file = dir / "immutable" / "index" / fmt::format("{:02x}", a.hash.bytes[0]) / "index_00";
  // Even without a delay the flush runs in the background after the put has returned, so the file
  // is waited for and not expected at once.
  ASSERT_TRUE(vorn_base::testing::eventually([&] { return std::filesystem::exists(bucket_file); }));
  // Opened after the bucket file appeared, this second object has none of the writer's memory and
  // must find the entry on disk.
  auto reader = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
  auto got = run_disk_store(reader->get(reader, Partition{}, a));
  ASSERT_TRUE(got) << got.error().to_string();
  // Nothing marked: an explicit flush has nothing to write.
  EXPECT_TRUE(run_disk_store(writer->flush(writer, true)));
  EXPECT_FALSE(writer->has_unflushed());
}

TEST(DiskStore, AvailabilityWaitsForBucketLocksNoLongerThanTheTimeout) {
  auto store = run_disk_store(LocalImmutableStore::create_claimed(std::nullopt, disk_options(), false)).value().first;
  EXPECT_TRUE(run_disk_store(store->is_available(store, std::chrono::milliseconds(200))));
  SharedBucket cell = store->group(3).bucket(0);
  // The lock guard is returned out of the coroutine, so the bucket stays locked after the
  // coroutine has ended and until the unlock below.
  auto held = run_disk_store([cell]() -> boost::asio::awaitable<BucketWriteGuard> {
    auto locking = write_bucket(cell);
    auto guard = co_await std::move(locking);
    co_return guard;
  }());
  // One locked bucket in one group is enough to use up the 50 milliseconds, and the answer is
  // false, not an error.
  EXPECT_FALSE(run_disk_store(store->is_available(store, std::chrono::milliseconds(50))));
  held.unlock();
  // The same question succeeds once the lock is released, so the earlier timeout left nothing
  // behind that blocks the store.
  EXPECT_TRUE(run_disk_store(store->is_available(store, std::chrono::milliseconds(200))));
}

}  // namespace

namespace {

TEST(DiskStore, TheCompactorsResumePointIsExactlyEightBytes) {
  test_support::TempDir dir;
  auto store = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
  // With no file present there is no resume point, and this is an empty value, not an error.
  EXPECT_EQ(run_disk_store(store->compact_resume_at(store)), std::nullopt);
  // Eight bytes with the lowest one first: 7 followed by zeros reads as 7.
  write_disk_file(dir / "immutable" / "compact", {7, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(run_disk_store(store->compact_resume_at(store)), 7u);
  write_disk_file(dir / "immutable" / "compact", {7, 0, 0});
  EXPECT_EQ(run_disk_store(store->compact_resume_at(store)), std::nullopt);
  // Nine bytes are refused as well, although the first eight alone would read as 7. A length that
  // does not fit means the content is not used.
  write_disk_file(dir / "immutable" / "compact", {7, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(run_disk_store(store->compact_resume_at(store)), std::nullopt);
  // A store without a root has no folder to look in and answers the same way as one whose file is
  // absent.
  auto memory = run_disk_store(LocalImmutableStore::create_claimed(std::nullopt, disk_options(), false)).value().first;
  EXPECT_EQ(run_disk_store(memory->compact_resume_at(memory)), std::nullopt);
}

}  // namespace

namespace {

TEST(DiskStore, AFailedReloadFailsTheClaimAndIsTriedAgain) {
  test_support::TempDir dir;
  auto a = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
  auto b = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
  {
    // The writing claim by b moves the epoch, so a now has an outdated view and must reload at its
    // next claim.
    auto writing = run_disk_store(b->claim(true));
    ASSERT_TRUE(writing);
  }
  const auto info = dir / "immutable" / "info";
  const auto good = file_bytes(info);
  // Cuts the info file from twelve bytes to eleven, which makes the reload fail on a known check.
  write_disk_file(info, std::vector<uint8_t>(good.begin(), good.begin() + 11));
  auto failed = run_disk_store(a->claim(false));
  // The claim itself has to fail. Granting it would let the caller go on with a view that another
  // process has already changed.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "Failed to reload a store another process changed: Info file is 11 bytes, expected 12");
  write_disk_file(info, good);
  auto retried = run_disk_store(a->claim(false));
  ASSERT_TRUE(retried) << retried.error().to_string();
  // The failed attempt is not counted and did not mark the store as up to date, or the second
  // claim would have skipped the reload and left the count at 0.
  EXPECT_EQ(a->refresh_count(), 1u);
}

}  // namespace

namespace {

TEST(DiskStore, SurveyOfGroupsWithoutMarkers) {
  struct Case {
    const char* name;
    // Written to the first byte of the bucket file. The opening reads it to decide which layout
    // the store has.
    uint8_t bucket_version;  // of the one bucket file, in group 5 without a marker
    uint32_t store_version;
    // Group 6 has no folder, so its level follows from the layout: 256 when the bucket is version
    // 4, and 1 when the version 2 bucket lets the store open as version 5.
    uint64_t empty_level;  // of groups without a directory
  };
  const Case cases[] = {
      {"a store of the older layout keeps every group at 256", 4, 4, 256},
      {"an older bucket file still opens the current layout", 2, 5, 1},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    std::vector<uint8_t> bucket(16, 0);
    bucket[0] = c.bucket_version;
    write_disk_file(dir / "immutable" / "index" / "05" / "index_00", bucket);
    auto opened = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false));
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().to_string();
    auto& store = opened->first;
    // Group 5 has a bucket file but no marker, so it is taken to be at level 256 in both cases.
    EXPECT_EQ(store->group(5).level.load(), 256u) << c.name;
    // Zero says that no marker was found on disk, which keeps a level that was assumed apart from
    // one that was recorded.
    EXPECT_EQ(store->group(5).committed_level, 0u) << c.name;
    EXPECT_EQ(store->group(6).level.load(), c.empty_level) << c.name;
    EXPECT_EQ(store->group(6).version.load(), c.store_version) << c.name;
  }
}

}  // namespace

namespace {

// What an open finds in each group's folder, read from one listing of it
// plus the marker, and a level change left pending recovered first.
TEST(DiskStore, SurveyReadsEachGroupFolder) {
  namespace fan_out = vorn_storage::local::fan_out;
  struct Case {
    const char* name;
    bool folder;
    // The marker and the pending level are written separately, so a case can have neither, one or
    // both. With both, the pending one stands for a level change that was interrupted.
    std::optional<uint64_t> marker;
    std::optional<uint64_t> pending;
    std::vector<std::string> files;  // each holds 16 bytes of a version 5 bucket
    uint64_t level;
    // Equals the level when a marker or a completed pending change supports it, and 0 when the
    // level was merely assumed.
    uint64_t committed;
    // Numbers of the buckets whose files carry a .corrupt name. "index_3e.corrupt.1" gives 0x3e,
    // so a further suffix after .corrupt must not hide the bucket.
    std::vector<uint32_t> set_aside;
  };
  const Case cases[] = {
      {"no folder", false, std::nullopt, std::nullopt, {}, 1, 0, {}},
      {"an empty folder", true, std::nullopt, std::nullopt, {}, 1, 0, {}},
      {"a marker", true, 32, std::nullopt, {"index_00", "index_1f"}, 32, 32, {}},
      {"buckets without a marker", true, std::nullopt, std::nullopt, {"index_00"}, 256, 0, {}},
      {"a marker and set-aside buckets",
       true,
       64,
       std::nullopt,
       {"index_07.corrupt", "index_3e.corrupt.1"},
       64,
       64,
       {0x07, 0x3e}},
      {"a pending level change", true, 1, 32, {"index_00.new", "index_05.new", "index_09.corrupt"}, 32, 32, {0x09}},
  };
  constexpr uint32_t kGroup = 0x42;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const auto group_dir = dir / "immutable" / "index" / fmt::format("{:02x}", kGroup);
    // Another group is marked, so groups without a folder take the level of a new store.
    std::filesystem::create_directories(dir / "immutable" / "index" / "01");
    ASSERT_TRUE(run_disk_store(fan_out::write_level_marker(dir / "immutable" / "index" / "01", 1, nullptr, false)));
    if (c.folder) std::filesystem::create_directories(group_dir);
    if (c.marker) {
      ASSERT_TRUE(run_disk_store(fan_out::write_level_marker(group_dir, *c.marker, nullptr, false)));
    }
    if (c.pending) {
      // Written after the marker, as in an interrupted change: the folder still says level 1 while
      // level 32 is waiting with its .new files.
      ASSERT_TRUE(run_disk_store(fan_out::write_level_pending(group_dir, *c.pending, nullptr, false)));
    }
    std::vector<uint8_t> bucket(16, 0);
    // The files get version 5, the current layout, so the older-layout rule does not affect the
    // levels expected here.
    bucket[0] = 5;
    for (const std::string& f : c.files) write_disk_file(group_dir / f, bucket);

    auto opened = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false));
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto& group = opened->first->group(kGroup);
    EXPECT_EQ(group.level.load(), c.level);
    EXPECT_EQ(group.committed_level, c.committed);
    // All 256 flags are compared, not just the listed ones, so a flag set for the wrong bucket is
    // caught too. For bucket 0x3e the count is 1 and the flag must be set; for 0x3f it is 0.
    for (uint32_t b = 0; b < 256; ++b)
      EXPECT_EQ(group.bucket_set_aside[b].load(), std::count(c.set_aside.begin(), c.set_aside.end(), b) == 1)
          << "bucket " << b;
    // The group-wide flag must agree with the bucket flags: set as soon as one bucket was set
    // aside, and clear otherwise.
    EXPECT_EQ(group.corrupt_bucket_set_aside.load(), !c.set_aside.empty());
    if (c.pending) {
      // Recovery has to finish the change completely. The .new files take their final names and
      // the pending file goes away, so a later opening does not find the change still waiting.
      EXPECT_FALSE(std::filesystem::exists(group_dir / "level.pending"));
      EXPECT_TRUE(std::filesystem::exists(group_dir / "index_00"));
      EXPECT_TRUE(std::filesystem::exists(group_dir / "index_05"));
      EXPECT_FALSE(std::filesystem::exists(group_dir / "index_05.new"));
    }
  }
}

}  // namespace

namespace {

TEST(DiskStore, ADamagedMarkerFailsTheOpen) {
  struct Case {
    std::vector<uint8_t> marker;
    // The text expected after the common prefix. The twelve-byte marker fails on its length, while
    // the sixteen-byte one has the right length and fails on its first four bytes.
    const char* says;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(12, 0xAB), "level header file is 12 bytes, expected 16"},
      {std::vector<uint8_t>(16, 0xAB), "level header file has invalid magic 0xabababab, expected 0x4f4e564c"},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    const auto group_dir = dir / "immutable" / "index" / "9c";
    write_disk_file(group_dir / "level", c.marker);
    // With a bucket file present, a missing marker would mean level 256. A damaged marker must not
    // be treated as missing, because the level would then be a guess.
    write_disk_file(group_dir / "index_00", std::vector<uint8_t>(16, 0));
    auto opened = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false));
    ASSERT_FALSE(opened) << c.says;
    EXPECT_EQ(opened.error().to_string(), std::string("Failed to create data store for repository.: ") + c.says);
  }
}

}  // namespace

namespace {

// An index entry whose pack file field was damaged points where no payload
// is: every read of it names the entry and the index file that holds it, as
// that file is what lost the payload, after the step that failed.
TEST(DiskStore, AnEntryPointingPastItsGroupsPackFilesIsNamedWithItsIndexFile) {
  test_support::TempDir dir;
  std::vector<uint8_t> bytes(70'000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  Address a{vorn_storage::hash::hash_slice(bytes), {}};
  {
    auto writer = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
    ASSERT_TRUE(run_disk_store(
        writer->put(writer, Partition{}, a, Fragment{0, 70'000, 70'000}, Bytes::copy_from(bytes), false)));
    // Puts the entry into the bucket file, which the test then edits. The writer is destroyed at
    // the end of this scope, before the edit.
    ASSERT_TRUE(run_disk_store(writer->flush(writer, true)));
  }
  const auto bucket_file = dir / "immutable" / "index" / fmt::format("{:02x}", a.hash.bytes[0]) / "index_00";
  auto on_disk = file_bytes(bucket_file);
  // Finds the entry by the 32 bytes of its hash, so the test does not need to know at which slot
  // the entry was placed.
  const auto at = std::search(on_disk.begin(), on_disk.end(), a.hash.bytes.begin(), a.hash.bytes.end());
  ASSERT_NE(at, on_disk.end());
  // The entry: the address (hash and context), the partition, then its data,
  // whose pack file number follows flags, sizes and offset.
  const size_t pack_field =
      static_cast<size_t>(at - on_disk.begin()) + 32 + 16 + 16 + offsetof(ImmutableData, pack_file);
  ASSERT_LE(pack_field + 4, on_disk.size());
  uint32_t pack = 0;
  // Copied with memcpy because the field may not be aligned for a uint32_t inside the byte vector.
  std::memcpy(&pack, on_disk.data() + pack_field, 4);
  // Checks the computed position before it is overwritten. If the entry's layout changes, the test
  // stops here instead of damaging some other field.
  ASSERT_EQ(pack, 1u) << "the entry's pack file, where the layout says";
  // This group has no pack file 9. The address and sizes stay intact, so the entry is still found
  // and the failure comes when its payload is read.
  pack = 9;
  std::memcpy(on_disk.data() + pack_field, &pack, 4);
  std::ofstream(bucket_file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(on_disk.data()), static_cast<std::streamsize>(on_disk.size()));

  // A fresh store object reads the edited bucket file and has no earlier copy of the entry in
  // memory.
  auto reader = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
  const std::string named = "(the index entry of " + a.hash.to_string() + " in " + bucket_file.string() +
                            " names pack file 9, 70000 bytes at 0)";
  auto got = run_disk_store(reader->get(reader, Partition{}, a));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find(named), std::string::npos) << got.error().to_string();
  // The two ways of reading begin with their own step, and the note about the entry comes after
  // it. Both parts are checked, so neither can replace the other.
  EXPECT_TRUE(got.error().to_string().starts_with("Read from packstore failed: ")) << got.error().to_string();
  std::vector<uint8_t> out(70'000);
  auto into = run_disk_store(reader->get_into(reader, Partition{}, a, std::span<uint8_t>(out)));
  ASSERT_FALSE(into);
  EXPECT_NE(into.error().to_string().find(named), std::string::npos) << into.error().to_string();
  EXPECT_TRUE(into.error().to_string().starts_with("Failed to load payload into caller buffer from local storage.: "))
      << into.error().to_string();
}

// A pack file deleted or cut short under entries that still name its bytes,
// or a folder or FIFO put at its name: the store answers that it holds no
// payload for them, and a writer that brings the bytes again, under the
// same address or under another context of the hash (which would otherwise
// share the lost location), puts them where a read of either finds them.
TEST(DiskStore, AnEntryWhosePackLostItsBytesTakesThemAgain) {
  struct Case {
    const char* name;
    // Applied to the group's one pack file while no store object has the root open.
    std::function<void(const std::filesystem::path& pack)> damage;
    bool no_file = false;  // every read answers the payload's absence, as such
  };
  const Case cases[] = {
      {"pack deleted", [](const std::filesystem::path& pack) { std::filesystem::remove(pack); }},
      {"pack cut short", [](const std::filesystem::path& pack) { std::filesystem::resize_file(pack, 1000); }},
      {"a folder at the pack's name",
       [](const std::filesystem::path& pack) {
         std::filesystem::remove(pack);
         std::filesystem::create_directory(pack);
       },
       true},
      {"a FIFO at the pack's name",
       [](const std::filesystem::path& pack) {
         std::filesystem::remove(pack);
         ASSERT_EQ(::mkfifo(pack.c_str(), 0600), 0);
       },
       true},
  };
  for (const Case& c : cases)
    for (const bool another_context : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, brought again under {}", c.name, another_context ? "another context" : "itself"));
      test_support::TempDir dir;
      std::vector<uint8_t> bytes(70'000);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 11);
      Address a{vorn_storage::hash::hash_slice(bytes), {}};
      Address b = a;
      // Changes the context and leaves the hash alone, so b falls in the same group and has the
      // same payload as a, but is an entry of its own.
      if (another_context) b.context.bytes[0] = 7;
      const Fragment h{0, 70'000, 70'000};
      {
        auto writer =
            run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
        ASSERT_TRUE(run_disk_store(writer->put(writer, Partition{}, a, h, Bytes::copy_from(bytes), false)));
        ASSERT_TRUE(run_disk_store(writer->flush(writer, true)));
      }
      const auto packs = dir / "immutable" / "index" / fmt::format("{:02x}", a.hash.bytes[0]) / "pack";
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(packs)) files.push_back(e.path());
      // The damage is done to a single file, so the test has to be sure that this file holds the
      // whole payload.
      ASSERT_EQ(files.size(), 1u);
      c.damage(files[0]);

      auto store = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
      auto found = run_disk_store(vorn_storage::immutable_store::query_one(store, Partition{}, a));
      ASSERT_TRUE(found);
      // The entry itself is intact, so the address matches fully, while payload_local says that
      // the bytes are not there. A writer that looked at the match alone would not bring them
      // again.
      EXPECT_EQ(found->matched, vorn_storage::store_access::StoreMatch::MatchFull);
      EXPECT_FALSE(found->payload_local);
      auto lost = run_disk_store(store->get(store, Partition{}, a));
      ASSERT_FALSE(lost);
      std::vector<uint8_t> none(70'000);
      auto lost_into = run_disk_store(store->get_into(store, Partition{}, a, std::span<uint8_t>(none)));
      ASSERT_FALSE(lost_into);
      // With a folder or a FIFO at the name, the error must be PayloadNotFound itself. For a
      // deleted or shortened pack it is enough here that both reads fail.
      if (c.no_file) {
        EXPECT_TRUE(lost.error().is<leaf::PayloadNotFound>()) << lost.error().to_string();
        EXPECT_TRUE(lost_into.error().is<leaf::PayloadNotFound>()) << lost_into.error().to_string();
      }
      // An ordinary put without force. The store must notice that the known location is lost and
      // store the bytes anew instead of sharing it.
      ASSERT_TRUE(run_disk_store(store->put(store, Partition{}, b, h, Bytes::copy_from(bytes), false)));
      // After a put under b, a must read as well, though nothing was put under a again. When both
      // are the same address, the loop just reads it twice.
      for (const Address& read : {b, a}) {
        auto again = run_disk_store(vorn_storage::immutable_store::query_one(store, Partition{}, read));
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->payload_local) << read.to_string();
        std::vector<uint8_t> out(70'000);
        auto got = run_disk_store(store->get_into(store, Partition{}, read, std::span<uint8_t>(out)));
        ASSERT_TRUE(got) << read.to_string() << ": " << got.error().to_string();
        EXPECT_EQ(out, bytes) << read.to_string();
      }
    }
}

// A pack file that is no file the store can read says nothing of the
// entries that name it: a healing check keeps them, and once the file is
// put back (from a backup, say) every payload reads again.
TEST(DiskStore, AHealingCheckKeepsTheEntriesOfAPackThatIsNoFile) {
  test_support::TempDir dir;
  std::vector<uint8_t> bytes(70'000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
  Address a{vorn_storage::hash::hash_slice(bytes), {}};
  {
    auto writer = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
    ASSERT_TRUE(run_disk_store(
        writer->put(writer, Partition{}, a, Fragment{0, 70'000, 70'000}, Bytes::copy_from(bytes), false)));
    ASSERT_TRUE(run_disk_store(writer->flush(writer, true)));
  }
  const auto pack = dir / "immutable" / "index" / fmt::format("{:02x}", a.hash.bytes[0]) / "pack" / "1";
  // The pack's bytes are kept in memory before the file is removed, and they play the part of the
  // backup below.
  const auto kept = file_bytes(pack);
  std::filesystem::remove(pack);
  ASSERT_EQ(::mkfifo(pack.c_str(), 0600), 0);
  {
    auto store = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
    // The healing check must succeed although it cannot read the pack. Dropping the entry here
    // would make the loss permanent even after the file returned.
    ASSERT_TRUE(run_disk_store(store->verify(store, /*heal=*/true)));
    // If the check had removed the entry, this flush would write that removal to disk, where the
    // last store below would see it.
    ASSERT_TRUE(run_disk_store(store->flush(store, true)));
  }
  std::filesystem::remove(pack);
  // Puts the same bytes back under the same name, so the location in the kept entry is right
  // again.
  std::ofstream(pack, std::ios::binary)
      .write(reinterpret_cast<const char*>(kept.data()), static_cast<std::streamsize>(kept.size()));
  // Opened after the file was put back, this store depends on the index on disk. The read can
  // succeed only if the entry outlived both the check and the flush.
  auto store = run_disk_store(LocalImmutableStore::create_claimed(dir.path(), disk_options(), false)).value().first;
  std::vector<uint8_t> out(70'000);
  auto got = run_disk_store(store->get_into(store, Partition{}, a, std::span<uint8_t>(out)));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(out, bytes);
}

}  // namespace
