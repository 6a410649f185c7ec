#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/fs/os.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/test_command.h"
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
  Address store_file(const stdfs::path& p) {
    auto written = run_command(vorn_storage::write::write_from_file(
        vorn_storage::write::WriteOptions{}, vorn_storage::content::ContentSource::file(p),
        vorn_storage::store_access::store_access(immutable), {}, partition, nullptr, {}));
    EXPECT_TRUE(written) << written.error().to_string();
    return written->address;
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

TEST_F(Comparison, AFileThatVanishedCannotBeTold) {
  Address any;
  any.hash.bytes.fill(3);
  EXPECT_EQ(compare("gone", any, 1'000'000), NodeComparison::CannotTell);
}

}  // namespace
}  // namespace vorn_revision::fs::os
