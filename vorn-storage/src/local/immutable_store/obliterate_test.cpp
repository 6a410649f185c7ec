// Obliteration in the local immutable store: tombstones, zeroed payload
// bytes, fragment lists taken apart, and the failures that must leave either
// the content readable or the payload reported as not destroyed.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-storage/src/local/immutable_store/compact_hooks.h"
#include "vorn-storage/src/local/immutable_store/store_test_support.h"

namespace {

using namespace vorn_storage::local::immutable_store;
using namespace vorn_storage::local::immutable_store::testing;
using Counts = vorn_storage::store_types::ObliterationCounts;

// Groups are numbered by the first byte of the hash, and their directories are named in two hex
// digits, so this group's files lie under index/21.
constexpr uint32_t kObliterateGroup = 33;

// Joins the raw contents of the files in the group's pack directory. The iterator's order is
// unspecified, but a payload lying within one file stays contiguous whatever that order is. The
// directory must exist, since the iterator throws otherwise.
std::vector<uint8_t> pack_bytes(const std::filesystem::path& root, uint32_t group) {
  std::vector<uint8_t> all;
  const auto dir = root / "immutable" / "index" / fmt::format("{:02x}", group) / "pack";
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path(), std::ios::binary);
    all.insert(all.end(), std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

// Looks for the payload as one unbroken run of raw bytes, past any index, so zeroed bytes count as
// gone whatever the entry says. The content must not be empty, because an empty run is found in
// any non-empty pack.
bool on_disk(const std::filesystem::path& root, const Content& c) {
  const auto bytes = pack_bytes(root, c.address.hash.bytes[0]);
  return std::search(bytes.begin(), bytes.end(), c.bytes.begin(), c.bytes.end()) != bytes.end();
}

// The flags of the entry (partition, address) as the bucket holds it.
std::optional<uint32_t> entry_flags(const std::shared_ptr<LocalImmutableStore>& store, const Partition& p,
                                    const Address& a) {
  // The coroutine reaches p, a and store through the closure, so the closure is a named local that
  // outlives the run call below.
  auto body = [&]() -> boost::asio::awaitable<std::optional<uint32_t>> {
    ImmutableStoreGroup& group = store->group(a.hash.bytes[0]);
    auto op = read_bucket(group.bucket(LocalImmutableStore::bucket_number(group.level.load(), a.hash)));
    auto bucket = co_await std::move(op);
    const LookupResult r = lookup(bucket->entries, bucket->index, p, a, StoreMatch::MatchFull);
    // An absent entry gives nullopt while an obliterated one still matches in full and gives its
    // flags, so callers can tell never stored from tombstoned.
    if (r.matched != StoreMatch::MatchFull) co_return std::nullopt;
    co_return entry_at(bucket->entries, bucket->index, r.best).data.flags;
  };
  return run(body());
}

// The parts stand in the order in which the list names them. A part that was left out of the store
// is here too, so a test can still ask for its address.
struct Listed {
  std::vector<Content> parts;
  Content list;
};

// A fragment list over three stored fragments (the middle one left out when asked).
Listed listed(const std::shared_ptr<LocalImmutableStore>& store, bool store_middle = true) {
  Listed l;
  uint32_t seed = 1;
  std::vector<uint8_t> records;
  for (int i = 0; i < 3; ++i) {
    // The parts have to differ from each other: equal ones would share one address, and the tests'
    // counts of entries and payloads would not add up.
    l.parts.push_back(content_in_group(kObliterateGroup, seed, 2000));
    // Only the put is skipped. The list still names the middle fragment, so obliterating the list
    // meets an address the store does not have at its second reference.
    if (i != 1 || store_middle) {
      EXPECT_TRUE(put(store, l.parts.back()));
    }
    // A reference is 40 bytes with the hash in front. The rest stays zero, which obliteration does
    // not mind: it copies only the hash and takes the context from the list's own address. Three
    // references make a list of 120 bytes.
    std::vector<uint8_t> record(40, 0);
    std::copy(l.parts.back().address.hash.bytes.begin(), l.parts.back().address.hash.bytes.end(), record.begin());
    records.insert(records.end(), record.begin(), record.end());
  }
  l.list.bytes = records;
  // The list's address comes from its own bytes, so unlike the parts it lands in whichever group
  // its first hash byte names.
  l.list.address.hash = vorn_storage::hash::hash_slice(records);
  // 6000 is the content the list stands for, three parts of 2000 bytes, while the size before it
  // is that of the 120 bytes of references.
  l.list.header = Fragment{Fragment::FLAG_LIST, static_cast<uint32_t>(records.size()), 6000};
  EXPECT_TRUE(put(store, l.list));
  return l;
}

TEST(Obliterate, AFragmentListIsTakenApartIntoTombstonesAndZeroedBytes) {
  test_support::TempDir dir;
  auto store = open_store(dir.path());
  Listed l = listed(store);
  ASSERT_TRUE(run(store->flush(store, true)));
  // The baseline for the search after the obliteration: without it, bytes that were never in the
  // pack would pass as zeroed.
  for (const Content& c : l.parts) ASSERT_TRUE(on_disk(dir.path(), c));
  auto counts = std::make_shared<Counts>();
  auto gone = run(store->obliterate(store, Partition{}, l.list.address, counts));
  ASSERT_TRUE(gone) << gone.error().to_string();
  // Three fragments and the list itself. Nothing else shares their payloads, so each entry takes
  // its payload along and both counters reach 4.
  EXPECT_EQ(counts->entries.load(), 4u);
  EXPECT_EQ(counts->payloads.load(), 4u);
  for (const Content& c : l.parts) {
    EXPECT_EQ(get(store, c), "missing");
    EXPECT_EQ(entry_flags(store, Partition{}, c.address), FLAG_TOMBSTONE);
    EXPECT_FALSE(on_disk(dir.path(), c)) << "the payload's bytes are zeros now";
  }
  EXPECT_EQ(entry_flags(store, Partition{}, l.list.address), FLAG_TOMBSTONE);
  // The tombstones are on disk.
  auto again = open_store(dir.path());
  for (const Content& c : l.parts) {
    EXPECT_EQ(get(again, c), "missing");  // reads the bucket file
    EXPECT_EQ(entry_flags(again, Partition{}, c.address), FLAG_TOMBSTONE);
  }
  // A later put of the same bytes stores them again, without the tombstone.
  ASSERT_TRUE(put(again, l.parts[0]));
  EXPECT_EQ(get(again, l.parts[0]), "found");
  // Dereferencing is fine here because the get above has just found the entry.
  EXPECT_EQ(*entry_flags(again, Partition{}, l.parts[0].address) & FLAG_TOMBSTONE, 0u);
  EXPECT_TRUE(on_disk(dir.path(), l.parts[0]));
}

TEST(Obliterate, ASharedPayloadStaysUntilItsLastEntryGoes) {
  test_support::TempDir dir;
  auto store = open_store(dir.path());
  uint32_t seed = 5;
  Content c = content_in_group(kObliterateGroup, seed, 3000);
  Partition first, second;
  // One differing partition byte gives two entries with the same hash, which is what the
  // tombstoning looks for among the neighbours in the index.
  first.bytes[0] = 1;
  second.bytes[0] = 2;
  ASSERT_TRUE(put(store, c, first));
  ASSERT_TRUE(put(store, c, second));
  ASSERT_TRUE(run(store->flush(store, true)));

  auto kept = std::make_shared<Counts>();
  // The entry of the second partition is still live, so only the tombstone is set: one entry
  // counted, no payload.
  ASSERT_TRUE(run(store->obliterate(store, first, c.address, kept)));
  EXPECT_EQ(kept->entries.load(), 1u);
  EXPECT_EQ(kept->payloads.load(), 0u);
  EXPECT_TRUE(on_disk(dir.path(), c));
  EXPECT_EQ(get(store, c, second), "found");

  auto removed = std::make_shared<Counts>();
  // The first entry is a bare tombstone by now and no longer counts as a user of the payload, so
  // this call zeroes the bytes.
  ASSERT_TRUE(run(store->obliterate(store, second, c.address, removed)));
  EXPECT_EQ(removed->entries.load(), 1u);
  EXPECT_EQ(removed->payloads.load(), 1u);
  EXPECT_FALSE(on_disk(dir.path(), c));

  // Created only now, so the single error counted below belongs to the third call.
  LogRecorder log;
  auto twice = std::make_shared<Counts>();
  // A repeat succeeds without touching the counters: the tombstone still matches the address, and
  // the outcome is reported in the log rather than as an error.
  ASSERT_TRUE(run(store->obliterate(store, second, c.address, twice)));
  EXPECT_EQ(twice->entries.load(), 0u);
  EXPECT_EQ(
      log.count_at(vorn_base::log::Level::Error, fmt::format("Address {} already obliterated", c.address.to_string())),
      1u);
}

TEST(Obliterate, AFailingFragmentLeavesTheListAndTheRestLive) {
  test_support::TempDir dir;
  auto store = open_store(dir.path());
  Listed l = listed(store, /*store_middle=*/false);
  auto counts = std::make_shared<Counts>();
  // Fragments go in list order: the first is removed, the second is not found, and the call
  // returns before it reaches the third or the list's own entry.
  auto failed = run(store->obliterate(store, Partition{}, l.list.address, counts));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().trace().to_string().find(
                fmt::format("Failed to obliterate immutable {}.", l.list.address.to_string())),
            std::string::npos)
      << failed.error().to_string();
  EXPECT_TRUE(failed.error().is<vorn_base::error::AddressNotFound>()) << "the fragment's own failure, kind and all";
  // There is no rollback across fragments, so what went before the failure stays gone.
  EXPECT_EQ(get(store, l.parts[0]), "missing");
  EXPECT_EQ(get(store, l.parts[2]), "found");
  EXPECT_EQ(get(store, l.list), "found");
}

TEST(Obliterate, AnAddressUnderAnotherContextOnlyIsNotFound) {
  test_support::TempDir dir;
  auto store = open_store(dir.path());
  uint32_t seed = 8;
  Content c = content_in_group(kObliterateGroup, seed, 100);
  ASSERT_TRUE(put(store, c));
  Address other = c.address;
  other.context.bytes[0] = 1;
  // Only the context differs, so the hash matches but the address does not match in full. The
  // counts may be null, as each use of them is guarded.
  auto r = run(store->obliterate(store, Partition{}, other, nullptr));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vorn_base::error::AddressNotFound>());
  EXPECT_EQ(get(store, c), "found");
}

// Without a root there is no bucket file to write, so the tombstone lives in memory only. The
// drain, the zeroing and both counters work as they do with files.
TEST(Obliterate, AStoreWithoutFilesCountsToo) {
  auto store = open_store(std::nullopt);
  uint32_t seed = 9;
  Content c = content_in_group(kObliterateGroup, seed, 100);
  ASSERT_TRUE(put(store, c));
  auto counts = std::make_shared<Counts>();
  ASSERT_TRUE(run(store->obliterate(store, Partition{}, c.address, counts)));
  EXPECT_EQ(counts->entries.load(), 1u);
  EXPECT_EQ(counts->payloads.load(), 1u);
  EXPECT_EQ(get(store, c), "missing");
}

TEST(Obliterate, AFailedTombstoneWriteLeavesTheContentReadable) {
  test_support::TempDir dir;
  auto store = open_store(dir.path());
  uint32_t seed = 10;
  Content c = content_in_group(kObliterateGroup, seed, 100);
  ASSERT_TRUE(put(store, c));
  // Flushed before the fault is set up, so the bucket file exists and the rename that fails below
  // belongs to the obliteration.
  ASSERT_TRUE(run(store->flush(store, true)));
  auto counts = std::make_shared<Counts>();
  {
    vorn_io::testing::FaultHooks hooks;
    hooks.rename = [](const char* from, const char* to) {
      // Only renames onto index files fail; others reach the real call.
      if (std::string_view(to).find("/index_") != std::string_view::npos) {
        errno = EIO;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().rename(from, to);
    };
    EXPECT_FALSE(run(store->obliterate(store, Partition{}, c.address, counts)));
  }
  // Counting comes after the zeroing, and a failed bucket write returns before that, once the
  // entry's former data has been put back. That is why the content is still found.
  EXPECT_EQ(counts->entries.load(), 0u);
  EXPECT_EQ(get(store, c), "found");
  EXPECT_TRUE(on_disk(dir.path(), c));
}

TEST(Obliterate, ZeroedBytesThatCannotBeForcedToDiskAreReportedNotDestroyed) {
  test_support::TempDir dir;
  auto store = open_store(dir.path());
  uint32_t seed = 11;
  Content c = content_in_group(kObliterateGroup, seed, 100);
  ASSERT_TRUE(put(store, c));
  ASSERT_TRUE(run(store->flush(store, true)));
  // Static so that both lambdas can use it without a capture. Its value survives a repeated run of
  // the test in the same process, hence the reset.
  static std::atomic<bool> armed{false};
  armed = false;
  set_compaction_hook([](CompactionPoint at, uint32_t, uint32_t) {
    // This point lies between the durable tombstone and the zeroing. Arming here lets the bucket's
    // own syncs succeed, so the failure falls on the pack file.
    if (at == CompactionPoint::TombstoneWritten) armed = true;
  });
  auto counts = std::make_shared<Counts>();
  std::expected<void, vorn_storage::immutable_store::StoreError> r;
  {
    vorn_io::testing::FaultHooks hooks;
    // Serves both sync hooks, so the fault strikes whichever call is used. Until it is armed, an
    // fsync is passed on as fdatasync.
    auto failing = [](int fd) {
      if (armed) {
        errno = EIO;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().fdatasync(fd);
    };
    hooks.fdatasync = failing;
    hooks.fsync = failing;
    r = run(store->obliterate(store, Partition{}, c.address, counts));
  }
  // Cleared before the first assertion, since a failing ASSERT leaves the test at once and the
  // hook would stay set for later tests.
  set_compaction_hook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Failed to obliterate payload from pack store."), std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(counts->payloads.load(), 0u) << "nobody may count the payload as destroyed";
  // Only a failed bucket write restores the entry. After a failed zeroing the bytes may already be
  // partly overwritten, so the entry must not become readable again.
  EXPECT_EQ(get(store, c), "missing") << "the tombstone stays";
}

TEST(Obliterate, AGroupWithAnUncommittedFanOutIsCommittedWithTheTombstone) {
  test_support::TempDir dir;
  ImmutableStoreOptions options = quiet_options();
  options.fan_out_capacity = 2;
  uint32_t seed = 40;
  std::vector<Content> kept;
  // Declared outside the block because the check after reopening needs it once the first store is
  // gone.
  Content gone = content_in_group(kObliterateGroup, seed, 100);
  {
    auto store = open_store(dir.path(), options);
    ASSERT_TRUE(put(store, gone));
    kept.push_back(content_in_group(kObliterateGroup, seed, 100));
    ASSERT_TRUE(put(store, kept.back()));
    ASSERT_TRUE(run(store->flush(store, true)));
    // A third entry fans the group out at the next flush, whose commit fails
    // half way: the group's new level lives in memory only.
    kept.push_back(content_in_group(kObliterateGroup, seed, 100));
    ASSERT_TRUE(put(store, kept.back()));
    {
      vorn_io::testing::FaultHooks hooks;
      hooks.rename = [](const char* from, const char* to) {
        if (std::string_view(from).ends_with(".new")) {
          errno = EIO;
          return -1;
        }
        return vorn_io::testing::FaultHooks::real().rename(from, to);
      };
      ASSERT_FALSE(run(store->flush(store, true)));
    }
    // The precondition of the test: in this state the obliteration commits the whole group instead
    // of writing a single bucket.
    ASSERT_TRUE(store->group(kObliterateGroup).fan_out_uncommitted());

    auto counts = std::make_shared<Counts>();
    auto r = run(store->obliterate(store, Partition{}, gone.address, counts));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(counts->payloads.load(), 1u);
    // The commit that failed in the flush has now gone through, carried by the obliteration.
    EXPECT_FALSE(store->group(kObliterateGroup).fan_out_uncommitted());
    EXPECT_EQ(get(store, gone), "missing");
    EXPECT_FALSE(on_disk(dir.path(), gone));
  }
  // What the obliteration wrote is what a fresh opening finds.
  auto reopened = open_store(dir.path(), options);
  EXPECT_EQ(get(reopened, gone), "missing");
  for (const Content& c : kept) EXPECT_EQ(get(reopened, c), "found");
  EXPECT_FALSE(
      std::filesystem::exists(dir / "immutable" / "index" / fmt::format("{:02x}", kObliterateGroup) / "level.pending"));
}

// Sums file lengths over all groups, as the list may lie in another group than its parts. Zeroing
// overwrites bytes in place, so a smaller sum shows compaction at work.
std::uint64_t pack_file_bytes(const std::filesystem::path& root) {
  std::uint64_t total = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(root / "immutable" / "index"))
    if (f.is_regular_file() && f.path().parent_path().filename() == "pack") total += f.file_size();
  return total;
}

// One entry at a time: a list goes without the fragments it names, which
// another list may still need; once they go too, compaction gives their
// bytes back although the store is far below any size threshold.
TEST(ObliterateEntry, TakesOnlyTheEntryAndCompactionGivesTheFreedBytesBack) {
  test_support::TempDir dir;
  auto store = open_store(dir.path());
  Listed l = listed(store);
  uint32_t seed = 1u << 20;  // past the seeds of the list's parts
  // A live payload in the same group as the parts, so compaction has something to preserve while
  // it reclaims the space around it.
  const Content neighbour = content_in_group(kObliterateGroup, seed, 2000);
  ASSERT_TRUE(put(store, neighbour));
  ASSERT_TRUE(run(store->flush(store, true)));

  auto counts = std::make_shared<Counts>();
  auto gone = run(store->obliterate_entry(store, Partition{}, l.list.address, counts));
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_EQ(get(store, l.list), "missing");
  for (const Content& c : l.parts) EXPECT_EQ(get(store, c), "found") << "a list's removal keeps what it names";
  // One entry for the list alone; taking it apart would have counted 4.
  EXPECT_EQ(counts->entries.load(), 1u);

  const std::uint64_t before = pack_file_bytes(dir.path());
  // With the list gone, its parts can go as well. Each has a single entry, so its payload is
  // zeroed and its space becomes free.
  for (const Content& c : l.parts) ASSERT_TRUE(run(store->obliterate_entry(store, Partition{}, c.address, counts)));
  auto freed = run(store->compact_freed(store));
  ASSERT_TRUE(freed) << freed.error().to_string();
  const std::uint64_t after = pack_file_bytes(dir.path());
  // The three parts alone come to 6000 bytes. It is a lower bound because the list's own payload
  // was obliterated too.
  EXPECT_GE(*freed, 6000u);
  EXPECT_EQ(before - after, *freed) << "what it reports left the disk";
  EXPECT_EQ(get(store, neighbour), "found");
  auto again = open_store(dir.path());
  EXPECT_EQ(get(again, neighbour), "found") << "the moved payload is found after reopening";
  for (const Content& c : l.parts) EXPECT_EQ(get(again, c), "missing");
}

}  // namespace
