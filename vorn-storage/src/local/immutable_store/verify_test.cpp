// Verification and healing of the local immutable store: payloads read back
// against their addresses, bad entries dropped when healing, and the content
// stored again from a good copy.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-storage/src/local/immutable_store/store_test_support.h"

namespace {

using namespace vorn_storage::local::immutable_store;
using namespace vorn_storage::local::immutable_store::testing;
using vorn_base::log::Level;
namespace leaf = vorn_base::error;

// Each case builds a store in a temporary directory, damages a pack file or an index entry where
// it needs to, runs verify or verify_fragment, and checks the answer, the log lines and what a
// later read returns. Contents are forced into one group, so the pack file to damage is known
// beforehand: group 21 is directory "15" in hexadecimal. stored_on_disk supplies three separate
// payloads for the whole-store cases, and shared_payload one payload with several owners. Stores
// are reopened where a case has to show what reached the disk.
constexpr uint32_t kVerifyGroup = 21;

// The group is written as two hexadecimal digits and the pack id in decimal, so group 21 and id 1
// end in "15/pack/1".
std::filesystem::path pack_file_path(const std::filesystem::path& root, uint32_t group, uint32_t id) {
  return root / "immutable" / "index" / fmt::format("{:02x}", group) / "pack" / std::to_string(id);
}

// XOR with a value other than zero is certain to change the byte, and the file keeps its length,
// so the load still succeeds and the damage has to be found by the hash.
void flip_byte(const std::filesystem::path& file, uint64_t offset) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x5A);
  // Reading moved the file position on by one, and a file stream needs a seek between reading and
  // writing.
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(&c, 1);
}

// The contents are in the order they were put, which is also their order in the pack file: 0, 1000
// and 2000 are their offsets.
struct Stored {
  std::shared_ptr<LocalImmutableStore> store;
  std::vector<Content> contents;
};

// Three contents of one group, flushed; the first lies at offset 0 of pack file 1.
Stored stored_on_disk(const std::filesystem::path& root) {
  Stored s;
  s.store = open_store(root);
  uint32_t seed = 1;
  for (int i = 0; i < 3; ++i) {
    s.contents.push_back(content_in_group(kVerifyGroup, seed, 1000));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(put(s.store, s.contents.back()));
  }
  // The cases alter files behind the store's back, so the pack and index files have to exist
  // before this helper returns.
  EXPECT_TRUE(run(s.store->flush(s.store, true)));
  return s;
}

TEST(Verify, AnIntactStoreChangesNothingWithOrWithoutHealing) {
  for (bool heal : {false, true}) {
    SCOPED_TRACE(heal ? "heal" : "check");
    test_support::TempDir dir;
    Stored s = stored_on_disk(dir.path());
    // One entry without a payload counts in the total only.
    uint32_t seed = 90000000;
    // The neighbouring group keeps this entry apart from the three contents, and the missing
    // payload gives it pack file 0.
    Content bare = content_in_group(kVerifyGroup + 1, seed, 100);
    ASSERT_TRUE(run(s.store->put(s.store, Partition{}, bare.address, bare.header, std::nullopt, false)));
    LogRecorder log;
    ASSERT_TRUE(run(s.store->verify(s.store, heal)));
    EXPECT_EQ(log.count_at(Level::Info, "Verified 3 fragments with payloads of 4 total fragments"), 1u);
    EXPECT_EQ(log.count_at(Level::Info, "Store verification complete"), 1u);
    // The line about invalid fragments is logged only for a count above zero, so its absence is
    // what stands for none.
    EXPECT_EQ(log.count("invalid fragments"), 0u);
    for (const Content& c : s.contents) EXPECT_EQ(get(s.store, c), "found");
  }
}

TEST(Verify, AFlippedByteIsFoundHealedAndTheContentStoredAgainFromAGoodCopy) {
  test_support::TempDir dir;
  test_support::TempDir good_dir;
  Stored s = stored_on_disk(dir.path());
  // Filled by the same helper, this store holds the same contents under the same addresses, so it
  // can later supply the bytes that the first one lost.
  Stored good = stored_on_disk(good_dir.path());
  // Offset 10 lies in [0, 1000), so the first payload is hit and the other two stay intact.
  flip_byte(pack_file_path(dir.path(), kVerifyGroup, 1), 10);

  {
    LogRecorder log;
    ASSERT_TRUE(run(s.store->verify(s.store, false)));
    EXPECT_EQ(log.count_at(Level::Error,
                           "Raw data failed hash validation: group 21 bucket 0 payload size 1000 content size 1000 "
                           "packfile 1 offset 0 size 1000"),
              1u);
    EXPECT_EQ(log.count_at(Level::Error, "First 64 bytes ["), 1u);
    EXPECT_EQ(log.count_at(Level::Info, "1 invalid fragments"), 1u);
    EXPECT_EQ(log.count("Store healing complete"), 0u);
    // The entry still leads to the damaged bytes, so the read gives wrong content; after healing
    // the same read finds no entry.
    EXPECT_EQ(get(s.store, s.contents[0]), "wrong") << "without healing nothing changes";
  }
  {
    LogRecorder log;
    // The same damage is met again, as the pass without healing left the index as it was.
    ASSERT_TRUE(run(s.store->verify(s.store, true)));
    EXPECT_EQ(log.count("Store healing complete"), 1u);
  }
  EXPECT_EQ(get(s.store, s.contents[0]), "missing");
  EXPECT_EQ(get(s.store, s.contents[1]), "found");
  EXPECT_EQ(get(open_store(dir.path()), s.contents[0]), "missing") << "the healed bucket was written";

  // Healed from the good copy: the other store's bytes are put again.
  auto copy = run(good.store->get(good.store, Partition{}, s.contents[0].address));
  // The copy is dereferenced on the next line, so the case has to stop here if the good store gave
  // nothing.
  ASSERT_TRUE(copy);
  ASSERT_TRUE(run(s.store->put(s.store, Partition{}, s.contents[0].address, copy->fragment, copy->payload, false)));
  EXPECT_EQ(get(s.store, s.contents[0]), "found");
  LogRecorder log;
  // The damaged bytes may still lie in the pack file, but verification starts from index entries
  // and none points at them any more.
  ASSERT_TRUE(run(s.store->verify(s.store, false)));
  EXPECT_EQ(log.count("invalid fragments"), 0u);
}

TEST(Verify, AHealThatCannotBeWrittenIsNotReportedComplete) {
  test_support::TempDir dir;
  Stored s = stored_on_disk(dir.path());
  // Without a bad payload verify would not flush at all, and the failing rename would not be
  // reached.
  flip_byte(pack_file_path(dir.path(), kVerifyGroup, 1), 10);
  LogRecorder log;
  vorn_io::testing::FaultHooks hooks;
  // Only renames onto an index file fail, with EIO; others go to the real call. The hook is set
  // after the store was filled, so the flush in the setup is not affected.
  hooks.rename = [](const char* from, const char* to) {
    if (std::string_view(to).find("/index_") != std::string_view::npos) {
      errno = EIO;
      return -1;
    }
    return vorn_io::testing::FaultHooks::real().rename(from, to);
  };
  auto healed = run(s.store->verify(s.store, true));
  ASSERT_FALSE(healed);
  EXPECT_NE(healed.error().to_string().find("Failed to write the healed store"), std::string::npos)
      << healed.error().to_string();
  EXPECT_EQ(log.count("Store healing complete"), 0u);
}

TEST(Verify, OverlappingRangesOfAFailingPayloadAreNamed) {
  test_support::TempDir dir;
  Stored s = stored_on_disk(dir.path());
  flip_byte(pack_file_path(dir.path(), kVerifyGroup, 1), 10);
  // Another entry pointing into the failing range (and failing itself).
  auto cell = s.store->group(kVerifyGroup).bucket(0);
  {
    // The closure is a temporary that lives to the end of the full expression. run finishes the
    // coroutine within it, so the captured cell stays valid across the suspension.
    auto writing = run([&]() -> boost::asio::awaitable<bool> {
      auto op = write_bucket(cell);
      auto held = co_await std::move(op);
      ImmutableStoreEntry e = held->entries.get_unchecked(1);
      // Another context gives the copy an address of its own, so it stands beside the entry it was
      // copied from.
      e.address.context.bytes[0] = 9;
      // The hash still belongs to the original content, so the bytes read from 500 to 1500 cannot
      // match it.
      e.data.pack_offset = 500;  // overlaps [0, 1000)
      held->insert(e);
      co_return true;
    }());
    ASSERT_TRUE(writing);
  }
  LogRecorder log;
  // Healing is off, so both failing entries stay in the bucket and each is compared with the
  // other. With healing, the first would be dropped before the second was compared, and two lines
  // would remain instead of three.
  ASSERT_TRUE(run(s.store->verify(s.store, false)));
  // [0, 1000) overlaps [500, 1500); [500, 1500) overlaps [0, 1000) and [1000, 2000).
  EXPECT_EQ(log.count_at(Level::Error, "Data overlap, failing data ImmutableData"), 3u);
  EXPECT_EQ(log.count("2 invalid fragments"), 1u);
}

// A pack file that is no file the store can read: each of its payloads is
// told at error level and counted invalid, and healing keeps their entries,
// as the file may come back; once it does, every payload reads again.
TEST(Verify, PayloadsOfAPackThatCannotBeReadFailAndHealingKeepsThem) {
  test_support::TempDir dir;
  Stored s = stored_on_disk(dir.path());
  // The store is closed before its pack file is swapped, so nothing it holds open can serve the
  // old bytes.
  s.store.reset();
  const auto pack = pack_file_path(dir.path(), kVerifyGroup, 1);
  std::vector<char> kept(std::filesystem::file_size(pack));
  std::ifstream(pack, std::ios::binary).read(kept.data(), static_cast<std::streamsize>(kept.size()));
  std::filesystem::remove(pack);
  // A FIFO has the right name but is no regular file. The pack store can therefore give a reason
  // for refusing it, which makes the payloads unread and not invalid.
  ASSERT_EQ(::mkfifo(pack.c_str(), 0600), 0);
  // Checking comes first and healing second on the same directory; the healing run is the one that
  // could lose entries.
  for (bool heal : {false, true}) {
    SCOPED_TRACE(heal ? "heal" : "check");
    auto store = open_store(dir.path());
    LogRecorder log;
    ASSERT_TRUE(run(store->verify(store, heal)));
    for (uint32_t offset : {0u, 1000u, 2000u}) {
      EXPECT_EQ(log.count_at(Level::Error, fmt::format("Failed to load data for verification: packfile 1 offset {} "
                                                       "payload size 1000",
                                                       offset)),
                1u)
          << offset;
    }
    EXPECT_EQ(log.count_at(Level::Info, "Verified 0 fragments with payloads of 3 total fragments"), 1u);
    // Unread payloads are part of this count, though their entries are kept.
    EXPECT_EQ(log.count_at(Level::Info, "3 invalid fragments"), 1u);
    EXPECT_EQ(log.count_at(Level::Info, "Store verification complete"), 1u);
  }
  std::filesystem::remove(pack);
  // The temporary stream closes at the end of the statement, so all bytes are in the file before
  // the store is opened again.
  std::ofstream(pack, std::ios::binary).write(kept.data(), static_cast<std::streamsize>(kept.size()));
  auto store = open_store(dir.path());
  // The entries have to have survived the healing run on disk for these reads to succeed.
  for (const Content& c : s.contents) EXPECT_EQ(get(store, c), "found");
}

// --- one fragment --------------------------------------------------------------------------------

struct Shared {
  // partitions lists the live owners; the one with the tombstone is taken out before the fixture
  // is returned.
  std::shared_ptr<LocalImmutableStore> store;
  Content content;
  std::vector<Partition> partitions;
};

// One payload answered by three partitions, and a tombstone of the hash in a fourth.
Shared shared_payload(const std::filesystem::path& root) {
  Shared s;
  s.store = open_store(root);
  uint32_t seed = 7;
  s.content = content_in_group(kVerifyGroup, seed, 1000);
  // The partitions differ in their first byte, 1 to 4, while content and address stay the same.
  for (uint8_t p = 1; p <= 4; ++p) {
    Partition partition;
    partition.bytes[0] = p;
    s.partitions.push_back(partition);
    EXPECT_TRUE(put(s.store, s.content, partition));
  }
  EXPECT_TRUE(run(s.store->obliterate(s.store, s.partitions[3], s.content.address, nullptr)));
  // Dropping the fourth lets the cases loop over partitions and expect the same answer for each.
  s.partitions.pop_back();
  EXPECT_TRUE(run(s.store->flush(s.store, true)));
  return s;
}

TEST(VerifyFragment, OnePayloadSharedByThreePartitionsIsOneLocation) {
  test_support::TempDir dir;
  Shared s = shared_payload(dir.path());
  // With MatchHash the partition passed in has no influence, so any of the three would give these
  // matches.
  auto r = run(s.store->verify_fragment(s.content.address, s.partitions[1], StoreMatch::MatchHash, false));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->matches.size(), 4u) << "the three live entries and the tombstone answer the hash";
  EXPECT_EQ(r->payload_locations, 2u) << "the shared payload and the tombstone's empty location";
  EXPECT_EQ(r->group, kVerifyGroup);
  EXPECT_EQ(r->bucket_path, dir / "immutable" / "index" / "15" / "index_00");
  ASSERT_TRUE(r->error);
  // The error comes from the tombstone's location, as the shared payload itself is good. The
  // MatchFull call below takes just the one live entry and so reports no error.
  EXPECT_EQ(r->error->to_string(), "no payload stored");
  EXPECT_FALSE(r->healed);
  auto full = run(s.store->verify_fragment(s.content.address, s.partitions[1], StoreMatch::MatchFull, false));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->matches.size(), 1u);
  EXPECT_FALSE(full->error);
}

TEST(VerifyFragment, ACorruptSharedPayloadDropsEveryLiveEntryOfTheHash) {
  test_support::TempDir dir;
  Shared s = shared_payload(dir.path());
  flip_byte(pack_file_path(dir.path(), kVerifyGroup, 1), 3);
  LogRecorder log;
  // One partition is asked about with MatchFull, yet healing selects by hash and location, so the
  // other two owners lose their entries too.
  auto r = run(s.store->verify_fragment(s.content.address, s.partitions[0], StoreMatch::MatchFull, true));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->healed);
  ASSERT_TRUE(r->error);
  // Start and end are compared separately, because the digest of the damaged content stands
  // between them.
  EXPECT_TRUE(r->error->to_string().starts_with("hash mismatch: expected " + s.content.address.hash.to_string()));
  EXPECT_TRUE(r->error->to_string().ends_with(
      fmt::format("(pack file {})", pack_file_path(dir.path(), kVerifyGroup, 1).string())));
  EXPECT_EQ(r->damaged_file, pack_file_path(dir.path(), kVerifyGroup, 1));
  EXPECT_EQ(log.count_at(Level::Error, fmt::format("Verify dropped 3 unserviceable association(s) for {}",
                                                   s.content.address.to_string())),
            1u);
  for (const Partition& p : s.partitions) EXPECT_EQ(get(s.store, s.content, p), "missing");
  // The tombstone stays: a put of the address is still known as an overwrite.
  EXPECT_EQ(run(s.store->fragment_count(s.store)), 1u);
}

// A pack file that is gone or cut short is a problem of the fragment, named
// by its file, and healing keeps the entry: the file may come back.
TEST(VerifyFragment, APackFileGoneOrCutShortIsNamedAndTheEntryKept) {
  for (const bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "truncated" : "deleted");
    test_support::TempDir dir;
    Stored s = stored_on_disk(dir.path());
    const auto pack = pack_file_path(dir.path(), kVerifyGroup, 1);
    // Ten bytes are too few to reach the second content at [1000, 2000), so its load fails whether
    // the file is cut or removed.
    if (truncate)
      std::filesystem::resize_file(pack, 10);
    else
      std::filesystem::remove(pack);
    // A new store is opened after the change, so the outcome does not rest on what the first one
    // still holds.
    auto reopened = open_store(dir.path());
    auto r = run(reopened->verify_fragment(s.contents[1].address, Partition{}, StoreMatch::MatchHash, true));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->error);
    EXPECT_TRUE(r->error->to_string().starts_with("payload could not be read from pack file " + pack.string() + ": "))
        << r->error->to_string();
    EXPECT_EQ(r->damaged_file, pack);
    // Healing was asked for, but a failed load marks nothing for dropping, so the healing step is
    // skipped.
    EXPECT_FALSE(r->healed);
    EXPECT_FALSE(r->list_content);
    // The second call would answer AddressNotFound if the first had dropped the entry.
    auto again = run(reopened->verify_fragment(s.contents[1].address, Partition{}, StoreMatch::MatchHash, false));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->matches.size(), 1u);
  }
}

TEST(VerifyFragment, NotFoundAndNoPayloadAreAnswered) {
  test_support::TempDir dir;
  auto store = open_store(dir.path());
  uint32_t seed = 3;
  Content c = content_in_group(kVerifyGroup, seed, 100);
  auto none = run(store->verify_fragment(c.address, Partition{}, StoreMatch::MatchHash, false));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<leaf::AddressNotFound>());
  // The same address now has an entry but no payload, which turns the answer from an error into a
  // result that carries one.
  ASSERT_TRUE(run(store->put(store, Partition{}, c.address, c.header, std::nullopt, false)));
  auto bare = run(store->verify_fragment(c.address, Partition{}, StoreMatch::MatchFull, false));
  ASSERT_TRUE(bare);
  ASSERT_TRUE(bare->error);
  EXPECT_EQ(bare->error->to_string(), "no payload stored");
  EXPECT_FALSE(bare->healed);
  // Without a root the call is refused before any lookup, so it does not matter that this store
  // has no such address.
  auto memory = open_store(std::nullopt);
  auto refused = run(memory->verify_fragment(c.address, Partition{}, StoreMatch::MatchHash, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Cannot verify fragment: no path to store");
}

}  // namespace
