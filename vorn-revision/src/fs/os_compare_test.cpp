#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/change_time.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/fs/os.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_faulty_store.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/immutable_store.h"
#include "vorn-storage/src/read.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-storage/src/write.h"

namespace vorn_revision::fs::os {
namespace {

namespace stdfs = std::filesystem;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using vorn_base::testing::LogCapture;
using vorn_base::types::Address;
using vorn_base::types::Fragment;
using vorn_base::types::FragmentReference;
using vorn_base::types::Hash;
using vorn_revision::testing::run_command;
using vorn_storage::write::ContentHashes;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

void write_bytes(const stdfs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Comparison : public ::testing::Test {
 protected:
  Comparison() {
    auto opened = run_command(vorn_storage::local::immutable_store::LocalImmutableStore::create_claimed(
        std::nullopt, vorn_storage::local::immutable_store::ImmutableStoreOptions{}, false));
    immutable = opened->first;
    context = std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
        ContextPaths{dir.path(), dir / ".vorn"}, immutable, nullptr, partition, {}, RemoteState::no_remote(), nullptr,
        RepositoryContext::default_filesystem(dir.path())));
  }

  // Stores the file's content the way staging does and gives its address.
  // The file's own times are then put back, which moves its change time
  // past whatever record the store keeps of what it read, so that the
  // comparisons read the file; with `kept` the record stays.
  Address store_file(const stdfs::path& p, bool kept = false) {
    auto written = run_command(vorn_storage::write::write_from_file(
        vorn_storage::write::WriteOptions{}, vorn_storage::content::ContentSource::file(p),
        vorn_storage::store_access::store_access(immutable), {}, partition, nullptr, {}));
    EXPECT_TRUE(written) << written.error().to_string();
    if (!kept) put_times_back(p);
    return written->address;
  }

  static void put_times_back(const stdfs::path& p) {
    struct ::stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  // Until the clock the kernel stamps files with has passed the file's
  // change time: only then is what the store reads of it recorded.
  static void wait_past_change_time(const stdfs::path& p) {
    ASSERT_TRUE(test_support::clock_passed_change_time(p)) << "the clock did not pass the change time of " << p;
  }

  // The store keeps records only where the kernel keeps a change time, so
  // the test's folder is answered as ext4 whatever it is.
  static void answer_as_ext4(vorn_io::testing::FaultHooks& hooks) {
    hooks.fstatfs = [](int fd, struct ::statfs* st) {
      const int rc = vorn_io::testing::FaultHooks::real().fstatfs(fd, st);
      if (rc == 0) st->f_type = 0xEF53;
      return rc;
    };
  }

  // One byte changed in place, and the file's times put back as they were.
  static void flip_byte_keeping_times(const stdfs::path& p, std::streamoff at) {
    struct ::stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(at);
    const int was = f.get();
    f.seekp(at);
    f.put(static_cast<char>(was ^ 1));
    f.close();
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  // Whether the comparison logged that it held the file without a read.
  static bool held_unread(LogCapture& log, const stdfs::path& p) {
    const std::string line = p.string() + " is as the store last left it; it holds the stored content without a read";
    for (const auto& r : log.records())
      if (r.level == vorn_base::log::Level::Debug && r.target == "vorn_revision::fs::os" && r.message == line)
        return true;
    return false;
  }

  // `hashes` shows what the comparison had to compute.
  NodeComparison compare(std::string_view path, Address expected, uint64_t expected_size,
                         std::shared_ptr<ContentHashes> hashes = std::make_shared<ContentHashes>()) {
    auto answer = run_command(op.file_holds_content(context, util::path::RelativePath::from_str(path),
                                                    std::move(hashes), expected, expected_size));
    EXPECT_TRUE(answer) << answer.error().to_string();
    return answer.value_or(NodeComparison::CannotTell);
  }

  test_support::TempDir dir;
  vorn_base::types::Partition partition{};
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable;
  std::shared_ptr<const RepositoryContext> context;
  OsOperation op{dir.path()};
};

TEST_F(Comparison, AnEmptyFileHoldsOnlyTheZeroHash) {
  write_bytes(dir / "empty", {});
  EXPECT_EQ(compare("empty", Address{}, 0), NodeComparison::Holds);
  Address other;
  other.hash.bytes.fill(1);
  EXPECT_EQ(compare("empty", other, 0), NodeComparison::Differs);
}

TEST_F(Comparison, SizesDecideBeforeAnyRead) {
  write_bytes(dir / "f", random_bytes(100, 1));
  Address any;
  any.hash.bytes.fill(9);
  EXPECT_EQ(compare("f", any, 101), NodeComparison::Differs);
}

// Up to 32 KiB the whole-content hash decides and no store is consulted.
TEST_F(Comparison, SmallFilesAreComparedByTheirWholeHash) {
  auto bytes = random_bytes(32'768, 2);
  write_bytes(dir / "small", bytes);
  const Address expected{vorn_storage::hash::hash_slice(bytes), {}};
  auto storeless = std::make_shared<const RepositoryContext>(
      RepositoryContext::new_with_state(ContextPaths{dir.path(), dir / ".vorn"}, nullptr, nullptr, partition, {},
                                        RemoteState::no_remote(), nullptr, nullptr));
  auto holds = run_command(op.file_holds_content(storeless, util::path::RelativePath::from_str("small"),
                                                 std::make_shared<ContentHashes>(), expected, bytes.size()));
  ASSERT_TRUE(holds);
  EXPECT_EQ(*holds, NodeComparison::Holds);
  bytes[100] ^= 1;
  write_bytes(dir / "small", bytes);
  EXPECT_EQ(compare("small", expected, bytes.size()), NodeComparison::Differs);
}

TEST_F(Comparison, ContentStoredAsOneFragment) {
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {{"just past the whole-hash limit", 32'769}, {"a full fragment", 262'144}};
  for (const auto& c : cases) {
    auto bytes = random_bytes(c.size, 3);
    write_bytes(dir / "one", bytes);
    const Address expected = store_file(dir / "one");
    EXPECT_EQ(compare("one", expected, c.size), NodeComparison::Holds) << c.name;
    bytes[c.size / 2] ^= 0x80;
    write_bytes(dir / "one", bytes);
    EXPECT_EQ(compare("one", expected, c.size), NodeComparison::Differs) << c.name;
  }
}

// One byte past the whole-hash limit the store's header is asked, once,
// whether the content is one fragment; its payload is never read.
TEST_F(Comparison, TheSingleFragmentQueryStartsOneBytePastTheWholeHashLimit) {
  struct Case {
    size_t size;
    int metadata_queries;
  } cases[] = {{32'768, 0}, {32'769, 1}};
  for (const auto& c : cases) {
    auto bytes = random_bytes(c.size, 5);
    write_bytes(dir / "edge", bytes);
    const Address expected = store_file(dir / "edge");
    auto watched = std::make_shared<testing::FaultyStore>(immutable);
    auto watching = std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
        ContextPaths{dir.path(), dir / ".vorn"}, watched, nullptr, partition, {}, RemoteState::no_remote(), nullptr,
        RepositoryContext::default_filesystem(dir.path())));
    auto answer = run_command(op.file_holds_content(watching, util::path::RelativePath::from_str("edge"),
                                                    std::make_shared<ContentHashes>(), expected, c.size));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, NodeComparison::Holds) << c.size;
    EXPECT_EQ(watched->metadata_queries(), c.metadata_queries) << c.size;
    EXPECT_EQ(watched->gets(), 0) << c.size;
  }
}

TEST_F(Comparison, AListIsComparedChunkByChunk) {
  auto bytes = random_bytes(3 * 1024 * 1024 + 17, 4);
  write_bytes(dir / "big", bytes);
  const Address expected = store_file(dir / "big");
  auto hashes = std::make_shared<ContentHashes>();
  EXPECT_EQ(compare("big", expected, bytes.size(), hashes), NodeComparison::Holds);
  EXPECT_FALSE(hashes->chunked()) << "the stored chunk boundaries decided, not re-chunking";
  bytes.back() ^= 1;
  write_bytes(dir / "big", bytes);
  hashes = std::make_shared<ContentHashes>();
  EXPECT_EQ(compare("big", expected, bytes.size(), hashes), NodeComparison::Differs);
  EXPECT_FALSE(hashes->chunked());
}

// A file large enough to be compared by several tasks at once gives the
// answer of the walk in order wherever its one changed byte lies, from the
// stored chunk boundaries alone.
TEST_F(Comparison, ALargeFileIsComparedInPartsWithTheSameAnswer) {
  const auto original = random_bytes(70u << 20, 6);
  write_bytes(dir / "big", original);
  const Address expected = store_file(dir / "big");
  struct Case {
    const char* name;
    std::optional<size_t> flipped;
    NodeComparison answer;
  };
  const Case cases[] = {
      {"unchanged", std::nullopt, NodeComparison::Holds},
      {"first byte", 0, NodeComparison::Differs},
      {"a seam between parts", original.size() / 2, NodeComparison::Differs},
      {"inside a part", original.size() / 8 + 300'001, NodeComparison::Differs},
      {"last byte", original.size() - 1, NodeComparison::Differs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = original;
    if (c.flipped) bytes[*c.flipped] ^= 1;
    write_bytes(dir / "big", bytes);
    auto hashes = std::make_shared<ContentHashes>();
    EXPECT_EQ(compare("big", expected, bytes.size(), hashes), c.answer);
    EXPECT_FALSE(hashes->chunked()) << "the stored chunk boundaries decided, not re-chunking";
  }
}

// A stored list whose nested reference is no list: the chunk walk gives up
// with a log line and re-chunking still finds the file unchanged.
TEST_F(Comparison, ANestedEntryThatIsNoListFallsBackToRechunking) {
  auto bytes = random_bytes(1024 * 1024, 5);
  write_bytes(dir / "big", bytes);
  const Address expected = store_file(dir / "big");
  auto store = vorn_storage::store_access::store_access(immutable);
  const std::vector<uint8_t> leaf_content(100, 7);
  const Address leaf{vorn_storage::hash::hash_slice(leaf_content), {}};
  ASSERT_TRUE(run_command(
      store->put(partition, leaf, Fragment{0, 100, 100}, vorn_base::types::Bytes::copy_from(leaf_content), true)));
  FragmentReference refs[2] = {{leaf.hash, 0}, {leaf.hash, 300'000}};
  std::vector<uint8_t> list(sizeof refs);
  std::memcpy(list.data(), refs, sizeof refs);
  ASSERT_TRUE(run_command(store->put(partition, expected,
                                     Fragment{Fragment::FLAG_LIST, static_cast<uint32_t>(list.size()), bytes.size()},
                                     vorn_base::types::Bytes::copy_from(list), true)));
  LogCapture log;
  auto hashes = std::make_shared<ContentHashes>();
  EXPECT_EQ(compare("big", expected, bytes.size(), hashes), NodeComparison::Holds);
  EXPECT_TRUE(hashes->chunked());
  bool logged = false;
  for (const auto& r : log.records()) logged |= r.message == "Subfragment was not expected fragment list";
  EXPECT_TRUE(logged);
}

// A file the store has just read whole, and that shows every time it showed
// then, holds what was read without another read; once its times are put
// back (its change time moves), or a byte is changed and its times put back,
// it is read again and the answer is the file's. The records are kept only
// where the kernel keeps a change time, so the test's folder is answered as
// ext4, with its real times or in whole seconds.
TEST_F(Comparison, AFileAsTheStoreLastReadItHoldsItsContentWithoutARead) {
  struct Case {
    const char* name;
    bool times_put_back;
    bool byte_changed;
    bool unread;
    NodeComparison answer;
  };
  const Case cases[] = {
      {"as the store read it", false, false, true, NodeComparison::Holds},
      {"its times put back", true, false, false, NodeComparison::Holds},
      {"a byte changed and its times put back", true, true, false, NodeComparison::Differs},
  };
  // Also where the inode keeps whole seconds: a record is kept only a
  // second after the change, so that the next change moves the change time.
  for (const bool whole_seconds : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (whole_seconds ? ", on whole-second times" : ""));
      vorn_io::testing::FaultHooks hooks;
      answer_as_ext4(hooks);
      if (whole_seconds) vorn_io::testing::answer_whole_seconds(hooks);
      auto bytes = random_bytes(3 * 1024 * 1024, 8);
      write_bytes(dir / "big", bytes);
      wait_past_change_time(dir / "big");
      const Address expected = store_file(dir / "big", /*kept=*/true);
      if (c.byte_changed) {
        flip_byte_keeping_times(dir / "big", 1'000'000);
      } else if (c.times_put_back) {
        put_times_back(dir / "big");
      }
      LogCapture log(vorn_base::log::Level::Debug);
      EXPECT_EQ(compare("big", expected, bytes.size()), c.answer);
      EXPECT_EQ(held_unread(log, dir / "big"), c.unread);
    }
}

// A comparison that reads every leaf of a file and finds each in place has
// read it whole, as the store's own read does: the next comparison holds it
// without a read while it shows the same times. Changed with its times put
// back, the file is read, differs, and stays unrecorded.
TEST_F(Comparison, AFileAComparisonFoundHoldingWholeIsHeldNextWithoutARead) {
  vorn_io::testing::FaultHooks hooks;
  answer_as_ext4(hooks);
  auto bytes = random_bytes(3 * 1024 * 1024, 9);
  write_bytes(dir / "big", bytes);
  const Address expected = store_file(dir / "big");
  struct Step {
    const char* name;
    bool byte_changed;  // before this comparison, with the file's times put back
    NodeComparison answer;
    bool unread;
  };
  const Step steps[] = {
      {"first comparison", false, NodeComparison::Holds, false},
      {"again, unchanged", false, NodeComparison::Holds, true},
      {"a byte changed and its times put back", true, NodeComparison::Differs, false},
      {"again, still changed", false, NodeComparison::Differs, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.byte_changed) flip_byte_keeping_times(dir / "big", 2'000'000);
    wait_past_change_time(dir / "big");
    LogCapture log(vorn_base::log::Level::Debug);
    auto hashes = std::make_shared<ContentHashes>();
    EXPECT_EQ(compare("big", expected, bytes.size(), hashes), step.answer);
    EXPECT_EQ(held_unread(log, dir / "big"), step.unread);
  }
}

TEST_F(Comparison, AFileThatVanishedCannotBeTold) {
  Address any;
  any.hash.bytes.fill(3);
  EXPECT_EQ(compare("gone", any, 1'000'000), NodeComparison::CannotTell);
}

// A working file whose status reads but which cannot be opened (its mode
// refuses this user) can be told neither holding nor differing, and is no
// error either.
TEST_F(Comparison, AFileThatCannotBeOpenedCannotBeTold) {
  const auto bytes = random_bytes(3 * 1024 * 1024 + 5, 9);
  write_bytes(dir / "locked", bytes);
  const Address expected = store_file(dir / "locked");
  const std::string refused = (dir / "locked").string();
  vorn_io::testing::FaultHooks hooks([&](vorn_io::testing::FaultHooks& h) {
    h.open = [refused](const char* path, int flags, mode_t mode) {
      if (refused == path) {
        errno = EACCES;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().open(path, flags, mode);
    };
  });
  auto hashes = std::make_shared<ContentHashes>();
  EXPECT_EQ(compare("locked", expected, bytes.size(), hashes), NodeComparison::CannotTell);
  EXPECT_FALSE(hashes->chunked()) << "nothing was read to re-chunk";
}

}  // namespace
}  // namespace vorn_revision::fs::os
