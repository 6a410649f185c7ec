// The upgrade of stores of the older layout (one global pack store under
// <store>/pack), built here by hand: bucket files naming locations in the
// global pack files.
#include <gtest/gtest.h>

#include <errno.h>

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-storage/src/local/immutable_store/store_test_support.h"
#include "vorn-storage/src/local/immutable_store/upgrade_records.h"

namespace {

using namespace vorn_storage::local::immutable_store;
using namespace vorn_storage::local::immutable_store::testing;
namespace fs = std::filesystem;

// An old store being built: the global pack file 1 and the entries per bucket.
class OldStore {
 public:
  // The pack directory is made even if nothing is added, because the upgrade returns at once when
  // it is not there.
  explicit OldStore(fs::path root) : dir_(std::move(root) / "immutable") { fs::create_directories(dir_ / "pack"); }

  // Appends the bytes to the global pack file; the entry names them.
  void add(const Content& c, Partition p = {}) {
    // The offset is taken before the bytes are appended: with a first content of 700 bytes, the
    // entries name offsets 0 and 700.
    add_at(c, p, static_cast<uint32_t>(pack_.size()));
    pack_.insert(pack_.end(), c.bytes.begin(), c.bytes.end());
  }
  // An entry naming `offset` of the global pack file, whatever lies there.
  void add_at(const Content& c, Partition p, uint32_t offset) {
    ImmutableStoreEntry e;
    e.address = c.address;
    e.partition = p;
    // A nonzero pack_file is what makes the upgrade see a payload to move; it skips entries with
    // 0.
    e.data = ImmutableData{.flags = FLAG_LOCAL_PAYLOAD,
                           .size_payload = c.header.size_payload,
                           .size_content = c.header.size_content,
                           .pack_offset = offset,
                           .pack_file = 1,
                           .last_access = 5};
    // The first hash byte picks the group directory and the second the bucket file, as write()
    // lays them out.
    buckets_[{c.address.hash.bytes[0], c.address.hash.bytes[1]}].insert(e);
  }
  void write() {
    {
      // The stream is a temporary, so the file is flushed and closed at the end of the statement,
      // before any store opens. With nothing added it still creates an empty pack file.
      std::ofstream(dir_ / "pack" / "1", std::ios::binary)
          .write(reinterpret_cast<const char*>(pack_.data()), pack_.size());
    }
    for (const auto& [at, bucket] : buckets_) {
      const fs::path group_dir = dir_ / "index" / fmt::format("{:02x}", at.first);
      fs::create_directories(group_dir);
      ImmutableBucketWrite image = ImmutableBucketWrite::copy(bucket);
      std::vector<uint8_t> bytes(image.bytes().begin(), image.bytes().end());
      // This header replaces the first bytes of the serialized image in place, and the entries
      // behind it stay as they were. It carries the entry count, so it has to be built from the
      // same bucket.
      const auto header = ImmutableStoreHeader{5, 0, static_cast<uint32_t>(bucket.entries.size()), 0}.to_bytes();
      std::copy(header.begin(), header.end(), bytes.begin());
      std::ofstream(group_dir / fmt::format("index_{:02x}", at.second), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  }
  std::vector<uint8_t>& pack() { return pack_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::vector<uint8_t> pack_;
  std::map<std::pair<uint32_t, uint32_t>, ImmutableStoreBucket> buckets_;
};

// Seed and length both change with the index, so the contents differ in size as well: six of them
// are 700 to 705 bytes long.
std::vector<Content> some_contents(size_t n, uint32_t first_seed = 1) {
  std::vector<Content> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(content(first_seed + i, 700 + i));
  return out;
}

TEST(LegacyUpgrade, PayloadsMoveIntoTheirGroupsAndTheOldPackStoreGoes) {
  test_support::TempDir dir;
  OldStore old(dir.path());
  const auto contents = some_contents(6);
  for (const Content& c : contents) old.add(c);
  // Two entries of one hash with their own old copies end at one new copy.
  Partition other;
  other.bytes[0] = 7;
  // The same bytes go in a second time, at offset 4215 behind the six contents. Both entries share
  // a hash and so a bucket, where the upgrade gives the second the location just stored for the
  // first.
  old.add(contents[0], other);
  old.write();

  // The recorder has to exist before the store opens, since the upgrade logs from inside the
  // opening.
  LogRecorder log;
  auto store = open_store(dir.path());
  EXPECT_EQ(log.count_at(vorn_base::log::Level::Error, "Upgrading old global packfiles to new group packfiles"), 1u);
  EXPECT_EQ(log.count_at(vorn_base::log::Level::Error, "Packstore upgraded in "), 1u);
  EXPECT_FALSE(fs::exists(old.dir() / "pack"));
  for (const Content& c : contents) EXPECT_EQ(get(store, c), "found");
  EXPECT_EQ(get(store, contents[0], other), "found");
  const fs::path group_pack = old.dir() / "index" / fmt::format("{:02x}", contents[0].address.hash.bytes[0]) / "pack";
  // The size is 700 bytes, not 1400. This also relies on no other of the six contents having the
  // same first hash byte, as its payload would land in this pack file too.
  EXPECT_EQ(fs::file_size(group_pack / "1"), contents[0].bytes.size()) << "one copy for both entries";

  LogRecorder quiet;
  auto again = open_store(dir.path());
  for (const Content& c : contents) EXPECT_EQ(get(again, c), "found");
  // With the old directory gone, the second opening leaves the upgrade at its first check, before
  // it logs anything.
  EXPECT_EQ(quiet.count("Upgrading"), 0u);
}

TEST(LegacyUpgrade, AnEmptyOldPackStoreIsRemoved) {
  test_support::TempDir dir;
  OldStore old(dir.path());
  // No entries means no bucket files and a pack file of zero bytes, so the upgrade finds a total
  // size of 0 and removes the directory without visiting a group.
  old.write();
  LogRecorder log;
  open_store(dir.path());
  EXPECT_EQ(log.count("Ignore upgrade of packstore, old packstore is empty"), 1u);
  EXPECT_FALSE(fs::exists(old.dir() / "pack"));
}

TEST(LegacyUpgrade, APayloadThatCannotBeReadKeepsTheOldPackStoreUntilItMoves) {
  test_support::TempDir dir;
  OldStore old(dir.path());
  const auto contents = some_contents(3, 40);
  old.add(contents[0]);
  old.add(contents[1]);
  // The two stored contents take 700 + 701 = 1401 bytes, so the third entry names offset 6401,
  // where the file has nothing to read.
  const uint32_t lost_at = static_cast<uint32_t>(old.pack().size()) + 5000;  // past the end
  old.add_at(contents[2], Partition{}, lost_at);
  old.write();

  {
    LogRecorder log;
    auto store = open_store(dir.path());
    // One opening logs both failures: the bucket pass fails and writes a retry record, then
    // retry_group reads that record and fails on the same location.
    EXPECT_EQ(log.count("Failed to read payload from old packstore in upgrade: "), 2u) << "tried, then tried again";
    EXPECT_EQ(log.count("Packstore upgrade left 1 payloads in the old packstore"), 1u);
    EXPECT_TRUE(fs::exists(old.dir() / "pack" / "1")) << "its only copy may still be there";
    EXPECT_EQ(get(store, contents[0]), "found");
    // The entry itself survives with its pack location and local-payload flag cleared, so the
    // address is still known and the answer is not "missing".
    EXPECT_EQ(get(store, contents[2]), "no payload");
    auto meta = run(store->get_metadata(store, Partition{}, contents[2].address));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->fragment.flags & FLAG_LOCAL_PAYLOAD, 0u) << "no payload is reported that is not there";
  }
  {
    // A later opening tries again.
    LogRecorder log;
    auto store = open_store(dir.path());
    // The rewritten bucket no longer names a pack file for this entry, so the old location now
    // comes from the retry record alone.
    EXPECT_EQ(log.count("Packstore upgrade left 1 payloads"), 1u);
    EXPECT_EQ(get(store, contents[1]), "found");
  }
  // The bytes turn up (say, a disk came back): the next opening moves them.
  old.pack().resize(lost_at);
  // The resize filled the gap with zeros up to offset 6401, so these 702 bytes start exactly where
  // the retry record points.
  old.pack().insert(old.pack().end(), contents[2].bytes.begin(), contents[2].bytes.end());
  {
    // Only the pack file is written again. Calling write() here would also put back the old bucket
    // files, undoing the upgraded ones.
    std::ofstream(old.dir() / "pack" / "1", std::ios::binary)
        .write(reinterpret_cast<const char*>(old.pack().data()), old.pack().size());
  }
  auto store = open_store(dir.path());
  EXPECT_EQ(get(store, contents[2]), "found");
  EXPECT_FALSE(fs::exists(old.dir() / "pack"));
  // Each content is read through a fresh opening, which shows that the moved locations reached the
  // bucket files and not just memory.
  for (const Content& c : contents) EXPECT_EQ(get(open_store(dir.path()), c), "found");
}

// An opening that ended after some buckets of a group were rewritten: the
// group's pack store holds data, yet the bucket not rewritten must still be
// moved, not skipped and read against the group's pack files.
TEST(LegacyUpgrade, ABucketNotYetRewrittenIsMovedEvenWhenItsGroupHoldsData) {
  test_support::TempDir dir;
  OldStore old(dir.path());
  // Two contents of one group in different buckets.
  uint32_t seed = 1;
  Content a = content_in_group(77, seed, 900);
  // content_in_group leaves the seed past the one it used, so this is a different content. The
  // loop then draws again until the second hash byte, which picks the bucket, differs too.
  Content b = content_in_group(77, seed, 900);
  while (b.address.hash.bytes[1] == a.address.hash.bytes[1]) b = content_in_group(77, seed, 900);
  old.add(a);
  old.add(b);
  old.write();
  const std::string refused = fmt::format("/index_{:02x}", b.address.hash.bytes[1]);
  {
    vorn_io::testing::FaultHooks hooks;
    // Bucket files and markers reach their final names by rename, so failing one target name stops
    // just that bucket's file. The marker's name has no index_ part and would pass, but it is not
    // attempted once the bucket file has failed.
    hooks.rename = [&](const char* from, const char* to) {
      if (std::string_view(to).ends_with(refused)) {
        errno = EIO;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().rename(from, to);
    };
    // The store is opened directly because open_store would throw on the error this test wants to
    // look at.
    auto opened = run(LocalImmutableStore::create_claimed(dir.path(), quiet_options(), false));
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().to_string().find("Failed to write the upgraded bucket files"), std::string::npos)
        << opened.error().to_string();
  }
  const fs::path records = upgrade_records_dir(old.dir(), 77);
  // A marker is written only after its bucket file is durable, so the first bucket has one and the
  // refused bucket does not.
  EXPECT_TRUE(fs::exists(records / bucket_marker_name(a.address.hash.bytes[1])));
  EXPECT_FALSE(fs::exists(records / bucket_marker_name(b.address.hash.bytes[1])));
  // 4d is 77 in hex. Payloads are stored in the group before the bucket file is written, so this
  // data alone says nothing about which buckets are finished.
  EXPECT_GT(fs::file_size(old.dir() / "index" / "4d" / "pack" / "1"), 0u) << "the group's pack store holds data";

  LogRecorder log;
  auto store = open_store(dir.path());
  // The group has no done file, so its buckets are visited again. The first still names a pack
  // file, now the group's own, and only its marker keeps it from being loaded from the old store.
  EXPECT_EQ(
      log.count(fmt::format("Ignore upgrade of packstore for bucket 77 {}, already upgraded", a.address.hash.bytes[1])),
      1u);
  EXPECT_EQ(get(store, a), "found");
  EXPECT_EQ(get(store, b), "found");
  EXPECT_FALSE(fs::exists(old.dir() / "pack"));
}

TEST(LegacyUpgrade, RetryRecordsRoundTripAndRefuseTornFiles) {
  ImmutableStoreEntry e;
  e.address.hash.bytes[0] = 9;
  e.data.pack_file = 3;
  e.data.pack_offset = 77;
  const auto bytes = encode_retry_records(std::span<const ImmutableStoreEntry>(&e, 1));
  EXPECT_EQ(bytes.size(), 96u);
  auto back = decode_retry_records(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], e);
  // One byte short of a whole entry, so nothing is decoded.
  EXPECT_FALSE(decode_retry_records(std::span<const uint8_t>(bytes.data(), 95)));
  // No bytes is a valid record of zero entries, distinct from a refused one.
  EXPECT_TRUE(decode_retry_records({}));
}

}  // namespace
