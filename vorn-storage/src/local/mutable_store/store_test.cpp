/*
 * Exercises LocalMutableStore on temporary directories, and once in memory: how it opens each
 * on-disk layout, how reads, writes and listings behave, and how a flush that raises a group's
 * level survives failures and crashes. Helpers open a store, run its coroutines to completion and
 * turn unexpected errors into exceptions, so a test body states just the results it checks. Many
 * tests write, flush, drop the store and open the directory again, because a second store object
 * shows what really reached the files. The VornMutableStoreChild tests skip themselves in a plain
 * run; the crash and two-process tests start this same binary again with environment variables
 * that switch them on.
 */
#include "vorn-storage/src/local/mutable_store/store.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sanitizer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"

namespace vorn_storage::local::mutable_store {
namespace {

namespace fs = std::filesystem;
using vorn_base::testing::run_async;

// Byte 0 picks the group and byte 1 the bucket inside it, while the tail byte keeps keys that
// share a bucket apart. At level 32 a bucket spans 8 values of byte 1, so 90 lands in bucket 11
// and 180 in bucket 22. Byte 2 is left alone because a typed key carries its type there.
Hash store_key(uint8_t b0, uint8_t b1, uint8_t tail) {
  Hash h;
  h.bytes[0] = b0;
  h.bytes[1] = b1;
  h.bytes[30] = tail;
  return h;
}

// The number fills the first eight bytes in the machine's own byte order and store_count reads it
// back the same way, so numbered_value(7) counts as 7 again.
Hash numbered_value(uint64_t n) {
  Hash h;
  std::memcpy(h.bytes.data(), &n, sizeof n);
  // Compare-and-swap takes the zero hash as "no value yet", so even numbered_value(0) has to
  // differ from it.
  h.bytes[31] = 1;  // never the zero hash
  return h;
}
uint64_t store_count(const Hash& h) {
  uint64_t n;
  std::memcpy(&n, h.bytes.data(), sizeof n);
  return n;
}

// A missing file reads as an empty vector, so a comparison with the expected bytes fails instead
// of throwing.
std::vector<uint8_t> read_store_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void write_store_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary: it truncates any old file and is closed at the end of this
  // statement, so the bytes are in place before a store is opened on them.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Runs the store's coroutines on the library runtime, as callers do.
template <class T>
T on_runtime(boost::asio::awaitable<T> body) {
  // Two layers of failure meet here. The outer result says whether the task itself ran to its end
  // and throws if not; the store's own expected value, when T is one, is handed back for the test
  // to judge.
  auto r = vorn_base::runtime::core_runtime().block_on(std::move(body));
  if (!r) throw std::runtime_error("task failed: " + r.error().message);
  return std::move(*r);
}

// A null root opens the store in memory. The returned pair also holds the claim guard, which a
// caller must keep for as long as it wants the opening's claim.
LocalMutableStore::Opened open_mutable_store(const std::optional<fs::path>& root, MutableStoreOptions options = {}) {
  auto opened = on_runtime(LocalMutableStore::new_claimed(root, nullptr, options));
  if (!opened) throw std::runtime_error("open failed: " + opened.error().to_string());
  return std::move(*opened);
}

std::shared_ptr<LocalMutableStore> open_unclaimed(const std::optional<fs::path>& root,
                                                  MutableStoreOptions options = {}) {
  // The guard dies with the temporary pair as this returns, so several store objects can work on
  // one directory within a test.
  return open_mutable_store(root, options).first;
}

// Type 3 is the default here and in get_value, and it is the number KeyType::BranchHead is stored
// under; a value put under another type is not found by a plain get_value.
void put_value(const std::shared_ptr<LocalMutableStore>& s, Hash key, Hash value, uint32_t type = 3) {
  auto r = on_runtime(s->store_typed(Context{}, key, value, type));
  if (!r) throw std::runtime_error("store failed: " + r.error().to_string());
}
std::optional<Hash> get_value(const std::shared_ptr<LocalMutableStore>& s, Hash key, uint32_t type = 3) {
  auto r = on_runtime(s->load_typed(Context{}, key, type));
  if (!r) {
    // Only a missing address becomes nullopt. Other errors throw, so a test that expects an absent
    // key cannot pass because of a read failure.
    if (r.error().is<vorn_base::error::AddressNotFound>()) return std::nullopt;
    throw std::runtime_error("load failed: " + r.error().to_string());
  }
  return *r;
}
// Changes sit in memory until a flush. The sync flag is passed on to the store, and the tests
// about crashes set it.
void flush(const std::shared_ptr<LocalMutableStore>& s, bool sync = false) {
  auto r = on_runtime(s->flush(s, sync));
  if (!r) throw std::runtime_error("flush failed: " + r.error().to_string());
}

// --- opening -----------------------------------------------------------------------------------

TEST(VornMutableStoreOpen, FreshRootIsBornAtTheCurrentLayout) {
  test_support::TempDir dir;
  auto [store, guard] = open_mutable_store(dir.path());
  EXPECT_TRUE(guard.has_value());
  // The version is four bytes with the lowest first, so {3, 0, 0, 0} is version 3.
  EXPECT_EQ(read_store_bytes(dir / "mutable" / "version"), (std::vector<uint8_t>{3, 0, 0, 0}));
  EXPECT_FALSE(store->needs_upgrade());
  ASSERT_EQ(store->groups().size(), 256u);
  for (const auto& g : store->groups()) {
    // Level 1 means a group keeps its entries in a single bucket, whose file is index_00.
    EXPECT_EQ(g->level.load(), 1u);
    EXPECT_EQ(g->store_version.load(), MutableStoreVersion::LazyFanOut);
  }
}

// Each case prepares a version file and an index folder, opens the store and checks the stamp left
// behind. Without an index there is nothing to convert, so an old or unreadable version is simply
// stamped 3; with an index it becomes or stays 1 and an upgrade is needed. Version 2 is kept as it
// is.
TEST(VornMutableStoreOpen, VersionFile) {
  struct Case {
    const char* name;
    bool index;
    std::optional<std::vector<uint8_t>> file;
    std::vector<uint8_t> after;
    // This is the version found at opening, not the one written: for "1, no index" the file ends
    // as 3 while version() still says Initial.
    MutableStoreVersion version;
    bool needs_upgrade;
    // The notice appears only when a version file was there and read as Initial, so the two cases
    // without a file expect silence.
    bool logged;
  };
  const std::vector<uint8_t> v1{1, 0, 0, 0}, v2{2, 0, 0, 0}, v3{3, 0, 0, 0};
  const Case cases[] = {
      {"no file, no index", false, std::nullopt, v3, MutableStoreVersion::Initial, false, false},
      {"no file, index", true, std::nullopt, v1, MutableStoreVersion::Initial, true, false},
      {"1, index", true, v1, v1, MutableStoreVersion::Initial, true, true},
      {"1, no index", false, v1, v3, MutableStoreVersion::Initial, false, true},
      {"3 bytes", false, std::vector<uint8_t>{3, 0, 0}, v3, MutableStoreVersion::Initial, false, true},
      {"7", true, std::vector<uint8_t>{7, 0, 0, 0}, v1, MutableStoreVersion::Initial, true, true},
      {"2", true, v2, v2, MutableStoreVersion::TypedItems, false, false},
      {"3", true, v3, v3, MutableStoreVersion::LazyFanOut, false, false},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    const fs::path root = dir / "mutable";
    fs::create_directories(root);
    if (c.index) fs::create_directories(root / "index");
    if (c.file) write_store_bytes(root / "version", *c.file);
    // The capture has to be in place before the store opens, as the message is written during the
    // opening.
    vorn_base::testing::LogCapture logs(vorn_base::log::Level::Detail);
    auto store = open_unclaimed(dir.path());
    EXPECT_EQ(read_store_bytes(root / "version"), c.after) << c.name;
    EXPECT_EQ(store->version(), c.version) << c.name;
    EXPECT_EQ(store->needs_upgrade(), c.needs_upgrade) << c.name;
    bool logged = false;
    for (const auto& r : logs.records()) {
      // Other records may appear at this capture level; just this exact message counts, and it has
      // to be at Info.
      if (r.message != "Mutable store NOT at latest version: Initial") continue;
      logged = true;
      EXPECT_EQ(r.level, vorn_base::log::Level::Info) << c.name;
    }
    EXPECT_EQ(logged, c.logged) << c.name;
  }
}

// The version stamp is forced to the disk before the opening goes on: a
// torn stamp would make the next opening take a store with an index for an
// old layout that needs a server to upgrade.
TEST(VornMutableStoreOpen, TheVersionStampReachesTheDiskOrFailsTheOpening) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "the sync fails" : "the sync succeeds");
    test_support::TempDir dir;
    std::atomic<int> stamp_syncs{0};
    vorn_io::testing::FaultHooks hooks([&](vorn_io::testing::FaultHooks& h) {
      h.fdatasync = [&](int fd) {
        std::error_code ec;
        // The hook sees a bare descriptor, so its path is looked up through /proc. This singles
        // out mutable/version and leaves every other sync to the real call.
        const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (target.filename() == "version" && target.parent_path().filename() == "mutable") {
          stamp_syncs.fetch_add(1);
          if (refuse) {
            errno = EIO;
            return -1;
          }
        }
        return vorn_io::testing::FaultHooks::real().fdatasync(fd);
      };
    });
    auto opened = on_runtime(LocalMutableStore::new_claimed(dir.path(), nullptr, MutableStoreOptions{}));
    // Exactly one sync in both rounds: the stamp is not skipped, and a failed sync is not tried
    // again.
    EXPECT_EQ(stamp_syncs.load(), 1);
    if (refuse) {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().to_string().starts_with("Failed to upgrade mutable store: "))
          << opened.error().to_string();
    } else {
      ASSERT_TRUE(opened) << opened.error().to_string();
      EXPECT_EQ(read_store_bytes(dir / "mutable" / "version"), (std::vector<uint8_t>{3, 0, 0, 0}));
    }
  }
}

// With version 2, an index folder and no level marker, the store is taken for the older layout of
// 256 buckets per group. That holds for all groups, also the 255 that have no folder here.
TEST(VornMutableStoreOpen, TypedItemsWithoutMarkersIsAt256) {
  test_support::TempDir dir;
  const fs::path root = dir / "mutable";
  write_store_bytes(root / "version", {2, 0, 0, 0});
  // Sixteen bytes is the size of a bucket file without entries, so the group has a file but no
  // data.
  write_store_bytes(root / "index" / "07" / "index_3a", std::vector<uint8_t>(16, 0));
  auto store = open_unclaimed(dir.path());
  for (const auto& g : store->groups()) {
    EXPECT_EQ(g->level.load(), 256u);
    EXPECT_EQ(g->store_version.load(), MutableStoreVersion::TypedItems);
  }
}

TEST(VornMutableStoreOpen, OneMarkerMakesEmptyGroupsStartSmall) {
  test_support::TempDir dir;
  {
    auto store = open_unclaimed(dir.path());
    // The flush of this one value writes the level marker of group 0x10, which the second opening
    // finds.
    put_value(store, store_key(0x10, 0, 1), numbered_value(1));
    flush(store);
  }
  // An old-layout group beside the marked one.
  write_store_bytes(dir / "mutable" / "index" / "20" / "index_00", std::vector<uint8_t>(16, 0));
  auto store = open_unclaimed(dir.path());
  // Three kinds of group meet in one store. 0x10 has a marker and gets level 1 as both its current
  // and committed level; 0x20 has files but no marker, so it stays at 256 with nothing committed;
  // 0x30 has no folder and takes the initial level.
  EXPECT_EQ(store->groups()[0x10]->level.load(), 1u);
  EXPECT_EQ(store->groups()[0x10]->committed_level, 1u);
  EXPECT_EQ(store->groups()[0x20]->level.load(), 256u);
  EXPECT_EQ(store->groups()[0x20]->committed_level, 0u);
  EXPECT_EQ(store->groups()[0x30]->level.load(), 1u);
}

// Without a root there is nothing to lock, so claims and command spans succeed but come back
// empty.
TEST(VornMutableStoreOpen, InMemoryStoreHasNoLockAndNoFiles) {
  auto [store, guard] = open_mutable_store(std::nullopt);
  EXPECT_FALSE(guard);
  EXPECT_FALSE(store->lock());
  EXPECT_FALSE(on_runtime(store->hold_for_command(store))->has_value());
  EXPECT_FALSE(store->try_join_claim());
  EXPECT_FALSE(store->has_unflushed());
  put_value(store, store_key(1, 2, 3), numbered_value(4));
  EXPECT_TRUE(store->has_unflushed());
  // Releasing files must not drop values here, because memory is the only place they exist.
  EXPECT_TRUE(store->release_files());
  EXPECT_EQ(get_value(store, store_key(1, 2, 3)), numbered_value(4));
  flush(store);
  // The change still counts as unflushed after a flush, since there is no file it could have gone
  // to.
  EXPECT_TRUE(store->has_unflushed());
}

// --- operations through the interface ----------------------------------------------------------

TEST(VornMutableStore, InterfaceRoundTripsThroughFiles) {
  test_support::TempDir dir;
  using vorn_base::types::KeyType;
  // The partition is part of the address: the load further down with a zero partition must miss
  // although the key exists.
  Partition p;
  p.bytes[0] = 9;
  const Hash k = store_key(0x55, 0x9f, 1);
  {
    std::shared_ptr<iface::MutableStore> s = open_unclaimed(dir.path());
    ASSERT_TRUE(on_runtime(s->store(s, p, k, numbered_value(1), KeyType::BranchHead)));
    auto swapped = on_runtime(s->compare_and_swap(s, p, k, numbered_value(1), numbered_value(2), KeyType::BranchHead));
    ASSERT_TRUE(swapped);
    // A swap answers with the value it found, so getting back the expected value means that it
    // took place.
    EXPECT_EQ(*swapped, numbered_value(1));
    auto missing = on_runtime(s->load(s, Partition{}, k, KeyType::BranchHead));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Address not found: " + k.to_string() + "-00000000000000000000000000000000");
    ASSERT_TRUE(on_runtime(s->flush(s, true)));
  }
  std::shared_ptr<iface::MutableStore> s = open_unclaimed(dir.path());
  auto loaded = on_runtime(s->load(s, p, k, KeyType::BranchHead));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, numbered_value(2));
  // The type is part of the address as well, so the same key under BranchId is not found.
  EXPECT_FALSE(on_runtime(s->load(s, p, k, KeyType::BranchId)));
  auto stream = on_runtime(s->list(s, p, KeyType::BranchHead));
  ASSERT_TRUE(stream);
  auto first = on_runtime(stream->recv());
  ASSERT_TRUE(first);
  // The listing yields the key with its type written in, not the plain key that was stored.
  EXPECT_EQ(first->first, typed_key(k, 3));
  // An empty receive marks the end of the stream, which proves that the list held one entry.
  EXPECT_FALSE(on_runtime(stream->recv()));
}

// Sixteen groups (0, 17, up to 255) each get types 4 and 5 under two contexts. Type 5 therefore
// has 32 entries in all and 16 under c1, and a listing has to gather them from all those groups.
TEST(VornMutableStore, ListingAcrossGroupsFiltersTypeAndContext) {
  test_support::TempDir dir;
  auto store = open_unclaimed(dir.path());
  Context c1, c2;
  c1.bytes[0] = 1;
  c2.bytes[0] = 2;
  size_t want_any = 0, want_c1 = 0;
  for (uint32_t g = 0; g < 256; g += 17) {
    for (uint32_t type : {4u, 5u}) {
      for (const Context& c : {c1, c2}) {
        ASSERT_TRUE(on_runtime(store->store_typed(c, store_key(g, g & 0xff, 1), numbered_value(g + 1), type)));
        if (type == 5) {
          ++want_any;
          want_c1 += c == c1;
        }
      }
    }
  }
  flush(store);
  // The listing runs on a new store object, so the entries have to be loaded from the bucket
  // files.
  auto reopened = open_unclaimed(dir.path());
  auto count = [&](Context c, uint32_t type) {
    auto stream = on_runtime(reopened->list_typed(c, type));
    EXPECT_TRUE(stream);
    size_t n = 0;
    for (;;) {
      auto next = on_runtime(stream->recv());
      if (!next) break;
      EXPECT_EQ(next->first.bytes[2], 5);
      ++n;
    }
    return n;
  };
  // A zero context matches entries of every context. Only the low byte of the type is compared, so
  // 0x105 finds type 5, whereas type 0 is no wildcard and finds nothing.
  EXPECT_EQ(count(Context{}, 5), want_any);
  EXPECT_EQ(count(c1, 0x105), want_c1);
  EXPECT_EQ(count(Context{}, 0), 0u);
}

// A corrupt bucket file is set aside (never deleted) by whichever operation
// reads it, and the bucket goes on empty, as when its file is missing; the
// rest of the store keeps working, and a later store object, finding only the
// set-aside copy, starts the bucket empty too instead of refusing it for good.
TEST(VornMutableStore, CorruptBucketIsSetAsideAndTheBucketStartsEmpty) {
  struct Case {
    const char* name;
    std::function<std::expected<void, StoreError>(const std::shared_ptr<LocalMutableStore>&)> op;
    std::optional<Hash> after;  // k's value once the operation is done
  };
  const Hash k = store_key(0x42, 1, 1);
  const Case cases[] = {
      {"get",
       [&](const std::shared_ptr<LocalMutableStore>& s) -> std::expected<void, StoreError> {
         auto r = on_runtime(s->load_typed(Context{}, k, 3));
         // For a read, "not found" is the right outcome of a set-aside bucket, so it is reported
         // as success; a value or another error fails the test.
         if (r || !r.error().is<vorn_base::error::AddressNotFound>()) {
           ADD_FAILURE() << "the set-aside entry is not read";
         }
         return {};
       },
       std::nullopt},
      {"store", [&](const auto& s) { return on_runtime(s->store_typed(Context{}, k, numbered_value(5), 3)); },
       numbered_value(5)},
      {"compare-and-swap",
       [&](const auto& s) -> std::expected<void, StoreError> {
         // The zero hash as expected value only matches an absent key, so the swap succeeds just
         // because the bucket now counts as empty.
         auto r = on_runtime(s->compare_and_swap_typed(Context{}, k, Hash{}, numbered_value(6), 3));
         if (!r) return std::unexpected(std::move(r).error());
         return {};
       },
       numbered_value(6)},
      {"list",
       [&](const auto& s) -> std::expected<void, StoreError> {
         auto r = on_runtime(s->list_typed(Context{}, 3));
         if (!r) return std::unexpected(std::move(r).error());
         return {};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    {
      auto store = open_unclaimed(dir.path());
      put_value(store, k, numbered_value(1));
      // This entry lives in another group and so in another file; it shows that the damage stays
      // within one bucket.
      put_value(store, store_key(0x43, 1, 1), numbered_value(2));
      flush(store);
    }
    const fs::path bucket = dir / "mutable" / "index" / "42" / "index_00";
    auto bytes = read_store_bytes(bucket);
    // A bucket file is a 16-byte header followed by 84 bytes per entry, which makes 100 for one
    // entry. The entry count starts at byte 8 of the header.
    ASSERT_EQ(bytes.size(), 100u);
    bytes[8] = 7;  // count 7 for a file of one entry
    write_store_bytes(bucket, bytes);
    // A copy an earlier run set aside is kept as it is.
    fs::path earlier = bucket;
    earlier += ".corrupt";
    write_store_bytes(earlier, std::vector<uint8_t>(3, 9));

    {
      auto store = open_unclaimed(dir.path());
      auto done = c.op(store);
      ASSERT_TRUE(done) << done.error().to_string();
      fs::path aside = bucket;
      // The name .corrupt is already taken by the earlier copy, so the new one gets the next free
      // suffix and both survive.
      aside += ".corrupt.1";
      EXPECT_EQ(read_store_bytes(aside), bytes);
      EXPECT_EQ(read_store_bytes(earlier), std::vector<uint8_t>(3, 9));
      EXPECT_EQ(get_value(store, k), c.after);
      EXPECT_EQ(get_value(store, store_key(0x43, 1, 1)), numbered_value(2));
      flush(store);
    }
    auto later = open_unclaimed(dir.path());
    EXPECT_EQ(get_value(later, k), c.after);
    EXPECT_TRUE(
        on_runtime(later->compare_and_swap_typed(Context{}, k, c.after.value_or(Hash{}), numbered_value(9), 3)));
    // The swap above may only report that it ran without error; the value read after this flush
    // shows that it took effect and reached the file.
    flush(later);
    EXPECT_EQ(get_value(open_unclaimed(dir.path()), k), numbered_value(9));
  }
}

// Another store object's write makes this one stale: its next claim
// reloads, so a bucket it had loaded is read again.
TEST(VornMutableStore, StaleClaimReloads) {
  test_support::TempDir dir;
  auto a = open_unclaimed(dir.path());
  auto b = open_unclaimed(dir.path());
  const Hash k = store_key(0x21, 5, 0);
  put_value(a, k, numbered_value(1));
  flush(a);
  // This read makes b load the bucket. Without it the later check would prove nothing, as b would
  // be reading the file for the first time anyway.
  EXPECT_EQ(get_value(b, k), numbered_value(1));
  put_value(a, k, numbered_value(2));
  flush(a);
  EXPECT_EQ(get_value(b, k), numbered_value(2));

  // Under a command span a read needs no claim of its own.
  auto span = on_runtime(b->hold_for_command(b));
  // The span has to stay alive in this variable while hold() is asked; hold() then succeeds with
  // an empty result, because the claim is already covered.
  ASSERT_TRUE(span && *span);
  auto held = on_runtime(b->hold(false));
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->has_value());
}

// --- flushing and fan-out ----------------------------------------------------------------------

TEST(VornMutableStore, FanOutCommitsTheNewLevel) {
  test_support::TempDir dir;
  MutableStoreOptions options;
  // A small capacity lets nine entries trigger what would otherwise take far more. Steps of 29
  // spread them over byte 1, from 0 to 232, so that they fall into different buckets of the new
  // level.
  options.fan_out_capacity = 8;
  const fs::path group_dir = dir / "mutable" / "index" / "42";
  std::vector<Hash> keys;
  for (uint32_t i = 0; i < 9; ++i)
    keys.push_back(store_key(0x42, static_cast<uint8_t>(i * 29), static_cast<uint8_t>(i)));
  {
    auto store = open_unclaimed(dir.path(), options);
    for (uint32_t i = 0; i < 8; ++i) put_value(store, keys[i], numbered_value(i + 1));
    flush(store);  // exactly the capacity: no fan-out
    EXPECT_EQ(store->groups()[0x42]->level.load(), 1u);
    put_value(store, keys[8], numbered_value(9));
    // Nine entries exceed the capacity of 8, so this flush moves the group from level 1 straight
    // to 32.
    flush(store, true);
    EXPECT_EQ(store->groups()[0x42]->level.load(), 32u);
    EXPECT_EQ(store->groups()[0x42]->committed_level, 32u);
  }
  // A finished commit leaves neither the pending marker nor temporary bucket files; either one
  // would look like an interrupted commit.
  EXPECT_FALSE(fs::exists(group_dir / "level.pending"));
  for (const auto& e : fs::directory_iterator(group_dir)) {
    EXPECT_EQ(e.path().string().find(".new"), std::string::npos) << e.path();
  }
  auto store = open_unclaimed(dir.path(), options);
  EXPECT_EQ(store->groups()[0x42]->level.load(), 32u);
  // Each key must now be found through its level 32 bucket, which shows that the entries were
  // split by the same rule the lookup uses.
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(get_value(store, keys[i]), numbered_value(i + 1)) << i;
}

// A rename failing half way through the commit leaves level.pending and the
// written buckets dirty; the next flush rolls the commit forward first.
TEST(VornMutableStore, FailedCommitIsRolledForwardByTheNextFlush) {
  test_support::TempDir dir;
  MutableStoreOptions options;
  // Two entries fit and the third forces the fan-out. With byte 1 at 0, 90 and 180 they go to
  // buckets 0, 11 and 22.
  options.fan_out_capacity = 2;
  const fs::path group_dir = dir / "mutable" / "index" / "42";
  std::vector<Hash> keys;
  for (uint32_t i = 0; i < 3; ++i)
    keys.push_back(store_key(0x42, static_cast<uint8_t>(i * 90), static_cast<uint8_t>(i)));
  auto store = open_unclaimed(dir.path(), options);
  for (uint32_t i = 0; i < 2; ++i) put_value(store, keys[i], numbered_value(i + 1));
  flush(store);
  put_value(store, keys[2], numbered_value(3));
  {
    vorn_io::testing::FaultHooks hooks;
    hooks.rename = [](const char* from, const char* to) {
      const std::string_view f(from);
      // Only renames away from ".new" fail, so level.pending still gets into place and the commit
      // stops after its point of no return.
      if (f.size() > 4 && f.substr(f.size() - 4) == ".new") {
        errno = EIO;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().rename(from, to);
    };
    auto r = on_runtime(store->flush(store, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Failed to flush store to disk: Failed to rename .new bucket file during "
                                          "fan-out commit: ",
                                          0),
              0u)
        << r.error().to_string();
  }
  const auto& group = *store->groups()[0x42];
  EXPECT_TRUE(fs::exists(group_dir / "level.pending"));
  // The target level is remembered in memory too, and bucket 0 stays dirty, so the next flush
  // knows that work is left.
  EXPECT_EQ(group.pending_level, 32u);
  EXPECT_TRUE(group.dirty[0].load());
  EXPECT_TRUE(store->has_unflushed());
  // The fault hooks ended with their block, so renames work again and this flush can finish the
  // commit.
  flush(store);
  EXPECT_FALSE(fs::exists(group_dir / "level.pending"));
  EXPECT_EQ(group.pending_level, 0u);
  EXPECT_EQ(group.committed_level, 32u);
  EXPECT_FALSE(store->has_unflushed());
  store.reset();
  auto again = open_unclaimed(dir.path(), options);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(get_value(again, keys[i]), numbered_value(i + 1)) << i;
}

// With a delay, changes reach the files without an explicit flush, and a
// group still at its first level gets its marker.
TEST(VornMutableStore, DelayedFlushWritesChanges) {
  test_support::TempDir dir;
  MutableStoreOptions options;
  options.flush_delay_secs = 1;
  auto store = open_unclaimed(dir.path(), options);
  for (uint32_t i = 0; i < 20; ++i)
    put_value(store, store_key(0x31, static_cast<uint8_t>(i), 0), numbered_value(i + 1));
  const fs::path group_dir = dir / "mutable" / "index" / "31";
  auto written = [&](uint64_t entries) {
    std::error_code ec;
    // On an error file_size returns the largest possible number, so a file that does not exist yet
    // counts as not written. Twenty entries make 16 + 84 * 20 = 1696 bytes.
    return fs::file_size(group_dir / "index_00", ec) == 16u + 84u * entries;
  };
  EXPECT_TRUE(vorn_base::testing::eventually([&] { return written(20); }));
  EXPECT_TRUE(fs::exists(group_dir / "level"));
  EXPECT_FALSE(store->has_unflushed());
  // The flag has to be down again after the flush; if it stayed up, the next change would not
  // schedule one.
  EXPECT_FALSE(store->groups()[0x31]->flush_scheduled.load());
  // A change after the flush woke schedules another.
  put_value(store, store_key(0x31, 200, 0), numbered_value(99));
  EXPECT_TRUE(vorn_base::testing::eventually([&] { return written(21); }));
}

// --- processes ---------------------------------------------------------------------------------

const char* env_or_null(const char* name) { return std::getenv(name); }

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

test_support::ProcessResult run_store_child(const std::string& test, std::map<std::string, std::string> env) {
  test_support::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(120);
  opts.env = std::move(env);
  // The filter runs one child test in a fresh process. A skipped test also exits with 0, so
  // callers have to check more than the exit code.
  return test_support::run_process({self_exe(), "--gtest_filter=VornMutableStoreChild." + test}, opts);
}

constexpr uint8_t kCrashGroup = 0x42;
constexpr uint32_t kCrashKeys = 12;
constexpr uint32_t kCommittedKeys = 8;

Hash crash_key(uint32_t i) {
  // Twelve keys go in turn to three buckets, four in each: byte 1 is 0, 90 or 180, which is bucket
  // 0, 11 or 22 at level 32. The tail byte holds i and keeps them distinct.
  return store_key(kCrashGroup, static_cast<uint8_t>((i % 3) * 90), static_cast<uint8_t>(i));
}

MutableStoreOptions crash_options() {
  MutableStoreOptions o;
  // The first eight keys just fit at level 1 and the ninth overflows it. The parent opens with the
  // same options, so that its own flush fans out too.
  o.fan_out_capacity = kCommittedKeys;
  return o;
}

// Child: commits 8 keys at level 1, adds 4 (past the capacity) and flushes
// again, dying at point number MUTSTORE_KILL_AT of the fan-out commit.
TEST(VornMutableStoreChild, FanOutCrash) {
  const char* root = env_or_null("MUTSTORE_ROOT");
  const char* kill_at = env_or_null("MUTSTORE_KILL_AT");
  if (!root || !kill_at) GTEST_SKIP() << "run by the crash table";
  auto store = open_unclaimed(fs::path(root), crash_options());
  for (uint32_t i = 0; i < kCommittedKeys; ++i) put_value(store, crash_key(i), numbered_value(i + 1));
  flush(store, true);
  for (uint32_t i = kCommittedKeys; i < kCrashKeys; ++i) put_value(store, crash_key(i), numbered_value(i + 1));

  // These are static because the hook captures nothing and can reach them only that way.
  static const int target = std::atoi(kill_at);
  static std::atomic<int> seen{0};
  namespace hooks = vorn_storage::local::fan_out::test_hooks;
  // Set after the first flush, so that only the points of the fan-out commit are counted.
  hooks::set_commit_hook([](hooks::CommitPoint point, uint32_t) {
    if (++seen == target) {
      std::printf("killed at %d\n", static_cast<int>(point));
      // _exit drops buffered output and runs no destructors. The line must be flushed first, and
      // the store gets no chance to tidy up, much as in a real crash.
      std::fflush(stdout);
      ::_exit(0);
    }
  });
  flush(store, true);
  hooks::set_commit_hook(nullptr);
  std::printf("points %d\n", seen.load());
  std::fflush(stdout);
}

TEST(VornMutableStore, FanOutCommitCrashTable) {
  // Buckets 0, 11 and 22 of level 32 hold the keys. The commit's points:
  // group directory, 3 ".new" files, stale files removed, level.pending,
  // 3 renames, level marker, committed.
  const int written = 3;
  // Three buckets give 2 * 3 + 5 = 11 points.
  const int points = 2 * written + 5;
  {
    test_support::TempDir dir;
    // A kill point far out of reach lets the child finish and print how many points it passed. If
    // the commit gains or loses a step, this check fails before the table runs with wrong numbers.
    auto run = run_store_child("FanOutCrash", {{"MUTSTORE_ROOT", dir.path().string()}, {"MUTSTORE_KILL_AT", "100000"}});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    ASSERT_NE(run.out.find("points " + std::to_string(points)), std::string::npos) << run.out;
  }
  for (int kill = 1; kill <= points; ++kill) {
    test_support::TempDir dir;
    auto run = run_store_child("FanOutCrash",
                               {{"MUTSTORE_ROOT", dir.path().string()}, {"MUTSTORE_KILL_AT", std::to_string(kill)}});
    ASSERT_EQ(run.exit_code, 0) << kill << run.out << run.err;
    ASSERT_NE(run.out.find("killed at"), std::string::npos) << "not killed at " << kill << run.out;

    // The new layout is durable once level.pending is in place (point 6).
    const bool committed = kill >= written + 3;
    // Opening alone has to settle the interrupted commit. Killed at point 5, the group is back at
    // level 1 with 8 keys; killed at point 6, the opening completes the renames and all 12 keys
    // are there at level 32.
    auto store = open_unclaimed(dir.path(), crash_options());
    const auto& group = *store->groups()[kCrashGroup];
    EXPECT_EQ(group.level.load(), committed ? 32u : 1u) << kill;
    EXPECT_FALSE(fs::exists(dir / "mutable" / "index" / "42" / "level.pending")) << kill;
    for (uint32_t i = 0; i < kCrashKeys; ++i) {
      const bool want = i < kCommittedKeys || committed;
      EXPECT_EQ(get_value(store, crash_key(i)), want ? std::optional<Hash>(numbered_value(i + 1)) : std::nullopt)
          << "kill " << kill << " key " << i;
    }
    // The store goes on: the lost keys again, a flush, a reopen.
    for (uint32_t i = kCommittedKeys; i < kCrashKeys; ++i) put_value(store, crash_key(i), numbered_value(i + 1));
    flush(store, true);
    store.reset();
    auto again = open_unclaimed(dir.path(), crash_options());
    EXPECT_EQ(again->groups()[kCrashGroup]->level.load(), 32u) << kill;
    for (uint32_t i = 0; i < kCrashKeys; ++i)
      EXPECT_EQ(get_value(again, crash_key(i)), numbered_value(i + 1)) << kill << " " << i;
  }
}

// Each round goes over the store's 65,536 dirty flags more than once, and
// ThreadSanitizer makes every such atomic access many times slower; fewer
// rounds still make the two processes race for the same counter.
constexpr int kCasRounds = test_support::kSanitizerBuild ? 25 : 150;

// Child: increments one counter kCasRounds times by compare-and-swap,
// flushing after each successful swap.
TEST(VornMutableStoreChild, CasWorker) {
  const char* root = env_or_null("MUTSTORE_ROOT");
  if (!root || !env_or_null("MUTSTORE_CAS")) GTEST_SKIP() << "run by the two-process test";
  auto store = open_unclaimed(fs::path(root));
  const Hash k = store_key(0x77, 3, 0);
  int retries = 0;
  for (int done = 0; done < kCasRounds;) {
    auto cur = get_value(store, k);
    // A missing counter is expected as the zero hash, so whichever process comes first creates it
    // with 1.
    const Hash expected = cur.value_or(Hash{});
    const Hash next = numbered_value((cur ? store_count(*cur) : 0) + 1);
    auto swapped = on_runtime(store->compare_and_swap_typed(Context{}, k, expected, next, 3));
    ASSERT_TRUE(swapped) << swapped.error().to_string();
    // Only an answer equal to the expected value means that the swap happened. Otherwise the other
    // process got in between, and the loop reads the counter again without counting the round.
    if (*swapped == expected) {
      flush(store);
      ++done;
    } else {
      ++retries;
    }
  }
  std::printf("retries %d\n", retries);
}

TEST(VornMutableStore, CompareAndSwapAcrossTwoProcesses) {
  test_support::TempDir dir;
  // Creates the store up front, so that the two children race for the counter and not for the
  // first setup.
  open_unclaimed(dir.path());
  std::map<std::string, std::string> env{{"MUTSTORE_ROOT", dir.path().string()}, {"MUTSTORE_CAS", "1"}};
  test_support::ProcessResult a, b;
  // Each run blocks until its child ends, so two threads are needed to have both alive together.
  // Each thread writes its own result, which is read only after the joins.
  std::thread ta([&] { a = run_store_child("CasWorker", env); });
  std::thread tb([&] { b = run_store_child("CasWorker", env); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  auto store = open_unclaimed(dir.path());
  auto v = get_value(store, store_key(0x77, 3, 0));
  ASSERT_TRUE(v);
  // With 150 rounds each the counter must be 300. One lost update would leave it lower, as would a
  // child that skipped its test.
  EXPECT_EQ(store_count(*v), 2u * kCasRounds) << a.out << b.out;
}

}  // namespace
}  // namespace vorn_storage::local::mutable_store
