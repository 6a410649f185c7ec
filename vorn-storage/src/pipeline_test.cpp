/*
 * Runs content through the storage pipeline and checks what comes back: bytes are written from
 * memory or from a file, the resulting address is read back into memory, into a caller's buffer or
 * into a file, and the results are compared. The tests share a fixture with an in-memory store;
 * some add a fake remote session, and some feed pieces straight to the file writer through a
 * channel. System calls are observed or made to fail by hooks declared in an inner block, so they
 * are gone again before the files are inspected. Results are therefore declared before that block,
 * with an "unset" error as their start value. The last two tests use the local immutable store
 * instead, one of them after damaging its packs on disk.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime/budget.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/driver.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-storage/src/chunker.h"
#include "vorn-storage/src/concurrency.h"
#include "vorn-storage/src/defragment.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/immutable_store.h"
#include "vorn-storage/src/pipeline_test_support.h"
#include "vorn-storage/src/read.h"
#include "vorn-storage/src/write.h"

namespace {

namespace fs = std::filesystem;
namespace leaf = vorn_base::error;
using namespace vorn_storage;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::Partition;
using vorn_storage::testing::FakeSession;
using vorn_storage::testing::MemoryStore;
using vorn_storage::testing::random_bytes;
using vorn_storage::testing::run;

// Passed to the file reads as the suffix of their temporary file, and used again by the hooks,
// which recognise that file by the end of its path. Both uses must stay the same string, or the
// write-back test would match no descriptor.
constexpr const char* kSuffix = ".~vorntemp";

Context context_of(uint8_t b) {
  Context c;
  c.bytes.fill(b);
  return c;
}

// Replaces what the path held before. The stream is a temporary, so it is flushed and closed at
// the end of the statement; tests that set the file's times straight afterwards rely on this,
// since a later flush would change the modification time again.
void write_file(const fs::path& p, std::span<const uint8_t> data) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

// Reads through the stream buffer, which skips no white space, so binary data comes back byte for
// byte. A file that cannot be opened gives an empty vector rather than an error.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

fragment_engine::WriteOptions plain_options() { return {}; }

// An open hook that keeps, under `mu`, the descriptor of the file whose path
// ends with `suffix`, so the other hooks can tell its calls apart.
std::function<int(const char*, int, mode_t)> keep_descriptor_of(std::string suffix, std::mutex& mu, int& fd) {
  // The suffix is moved into the hook, but `mu` and `fd` are captured by reference, so both must
  // be declared before the hooks and outlive them. The real open runs before the lock is taken. A
  // later open of a matching path replaces the descriptor kept before, and a failed one leaves -1,
  // which matches no real descriptor.
  return [suffix = std::move(suffix), &mu, &fd](const char* path, int flags, mode_t mode) {
    const int opened = vorn_io::testing::FaultHooks::real().open(path, flags, mode);
    std::lock_guard held(mu);
    if (std::string_view(path).ends_with(suffix)) fd = opened;
    return opened;
  };
}

// The pieces, in the order given, through the writer into the file.
boost::asio::awaitable<std::expected<void, error::StorageError>> write_pieces(
    vorn_io::file::IoFile file, uint64_t total, std::vector<defragment::Piece> pieces,
    std::optional<vorn_io::file::IoFile> old = std::nullopt,
    defragment::WriteBack write_back = defragment::WriteBack::Deferred) {
  // The writer starts after the send loop, so the queue has room for all the pieces: a send that
  // had to wait for room would find no reader to make it. The minimum of 1 keeps the capacity
  // above zero when there are no pieces.
  auto queue = platform::async::channel<defragment::Piece>(std::max<size_t>(pieces.size(), 1));
  auto tx = std::move(queue.first);
  auto rx = std::move(queue.second);
  for (defragment::Piece& piece : pieces) {
    auto sending = tx.send(std::move(piece));
    co_await std::move(sending);
  }
  { auto closing = std::move(tx); }
  // By now the sender has been moved into a block of its own and destroyed, so the receiver meets
  // the end of the stream after the last queued piece. A sender still alive in this coroutine
  // would leave the writer waiting for more.
  auto writing = defragment::write_to_file(std::move(file), total, std::move(rx), std::move(old), write_back);
  co_return co_await std::move(writing);
}

struct RoundTripCase {
  const char* name;
  size_t size;
  // Random fills the content from a seeded generator; Sparse is zeros with a single 0xab byte at
  // every multiple of 100,000, so long runs of it are identical.
  enum Kind { Random, Sparse } kind;
};

// GoogleTest builds a new fixture for each test, so the store starts empty and the directory is
// new. Within one test they are shared by the cases of its loop: a later case sees the fragments
// and files that an earlier one left behind.
class VornStoragePipeline : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  Partition partition{};
  Context context = context_of(0x42);
  test_support::TempDir dir;
};

// The sizes straddle 262,144 bytes by one on either side, where content stops fitting in one leaf,
// and go up to 100 MiB. Writing from a file, writing from memory and hashing alone must agree on
// the address, and the three ways to read must give the same bytes back.
TEST_F(VornStoragePipeline, RoundTripsThroughMemoryAndFiles) {
  const RoundTripCase cases[] = {
      {"empty", 0, RoundTripCase::Random},
      {"one byte", 1, RoundTripCase::Random},
      {"one below a leaf", 262'143, RoundTripCase::Random},
      {"one leaf", 262'144, RoundTripCase::Random},
      {"one above a leaf", 262'145, RoundTripCase::Random},
      {"sparse", 3'000'000, RoundTripCase::Sparse},
      {"random", 5'000'000, RoundTripCase::Random},
      {"100 MiB", 100u << 20, RoundTripCase::Random},
      {"100 MiB, sparse", 100u << 20, RoundTripCase::Sparse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data =
        c.kind == RoundTripCase::Sparse ? std::vector<uint8_t>(c.size, 0) : random_bytes(c.size, 5);
    if (c.kind == RoundTripCase::Sparse) {
      // For 3,000,000 bytes this sets 30 bytes, at 0, 100,000 and so on up to 2,900,000.
      for (size_t i = 0; i < c.size; i += 100'000) data[i] = 0xab;
    }
    const fs::path source = dir / "source.bin";
    write_file(source, data);
    auto from_file = run(write::write_from_file(plain_options(), content::ContentSource::file(source), store, context,
                                                partition, nullptr, {}));
    ASSERT_TRUE(from_file) << from_file.error().to_string();
    const Address address = from_file->address;
    // Empty content has the zero hash as its address. The comparison with the other writers is
    // skipped for it, but the three reads below still run, and must turn that address into an
    // empty result and an empty file.
    if (c.size == 0) {
      EXPECT_TRUE(address.hash.is_zero());
    } else {
      // The bytes are already stored by the file write at this point, so this checks that both
      // routes cut and hash the content alike, context included, since the whole address is
      // compared.
      auto from_memory = run(write::write_content(plain_options(), Bytes::copy_from(data), store, partition, context,
                                                  nullptr, {}, std::nullopt));
      ASSERT_TRUE(from_memory) << from_memory.error().to_string();
      EXPECT_EQ(*from_memory, address);
      auto hashed = run(write::hash_file(content::ContentSource::file(source), store, context, partition));
      ASSERT_TRUE(hashed);
      EXPECT_EQ(*hashed, address.hash);
    }

    auto in_memory = run(read::read({}, std::nullopt, store, partition, address, nullptr));
    ASSERT_TRUE(in_memory) << in_memory.error().to_string();
    EXPECT_TRUE(in_memory->size() == data.size() && std::equal(data.begin(), data.end(), in_memory->begin()));

    // The buffer is the caller's and must already have the size of the content; the read fills it
    // and does not grow it.
    std::vector<uint8_t> slice(data.size());
    auto into = run(read::read_into({}, std::nullopt, store, slice, address, partition, nullptr));
    ASSERT_TRUE(into) << into.error().to_string();
    EXPECT_TRUE(slice == data);

    // The name is the same for each case, so from the second case on the restore replaces an
    // existing file of another size. A leftover tail of the older file would show in the
    // comparison, and the temporary file must be gone once the call returns.
    const fs::path restored = dir / "restored.bin";
    auto to_file = run(read::read_into_file({}, std::nullopt, store, restored, kSuffix, partition, address, nullptr));
    ASSERT_TRUE(to_file) << to_file.error().to_string();
    EXPECT_TRUE(read_file(restored) == data);
    EXPECT_FALSE(fs::exists(read::temporary_name(restored, kSuffix)));
  }
}

// With the process's memory budget spent, a file's chunks can only go one at
// a time on the write's own fallback permit: every chunk waiting to be
// stored must be on its way before the write waits for that permit again.
TEST_F(VornStoragePipeline, FileWriteGoesOnWithTheMemoryBudgetSpent) {
  // The second is cut by several tasks at once.
  for (const size_t size : {size_t{3'000'000}, size_t{70u << 20}}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> data = random_bytes(size, 11);
    const fs::path source = dir / "source.bin";
    write_file(source, data);
    // Kept outside the block below, so the address survives until the permits are given back and
    // the same content can be written from memory for comparison.
    std::optional<write::WrittenContent> written;
    {
      // Left free: the chunker's windows, then the chunk list it gives back.
      const size_t windows = concurrency::memory_permit_count(2 * chunker::WINDOW_SIZE + chunker::MAX_CHUNK_SIZE);
      // `held` keeps the permits until its block ends, which is after the file write and before
      // the write from memory, so the second write has the budget back. The attempt does not wait:
      // if others held permits at this moment it would come back empty and the assertion after it
      // would stop the test.
      auto held = concurrency::fragment_limiter().try_acquire_many(concurrency::FRAGMENT_LIMITER_PERMITS - windows);
      ASSERT_TRUE(held.has_value());
      auto from_file = run(write::write_from_file(plain_options(), content::ContentSource::file(source), store, context,
                                                  partition, nullptr, {}));
      ASSERT_TRUE(from_file) << from_file.error().to_string();
      written = *from_file;
    }
    auto from_memory = run(write::write_content(plain_options(), Bytes::copy_from(data), store, partition, context,
                                                nullptr, {}, std::nullopt));
    ASSERT_TRUE(from_memory) << from_memory.error().to_string();
    EXPECT_EQ(*from_memory, written->address);
  }
}

// Content up to one fragment's size is stored whole, a larger one as a list;
// the answer comes from the header, and an address the store lacks or a
// query that fails is no.
TEST_F(VornStoragePipeline, StoredAsOneFragmentReadsTheHeaderOnly) {
  struct Case {
    const char* name;
    size_t size;
    bool one;
  } cases[] = {{"a full fragment", 262'144, true}, {"one byte more", 262'145, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = run(write::write_content(plain_options(), Bytes::copy_from(random_bytes(c.size, 5)), store,
                                            partition, context, nullptr, {}, std::nullopt));
    ASSERT_TRUE(address) << address.error().to_string();
    // The write before this may itself have read from the store, so the count is taken now and
    // compared with the count after the query, instead of being expected to be zero.
    const int gets_before = store->gets.load();
    EXPECT_EQ(run(read::stored_as_one_fragment(store, partition, *address)), c.one);
    EXPECT_EQ(store->gets.load(), gets_before) << "no payload was read";
  }
  auto held = run(write::write_content(plain_options(), Bytes::copy_from(random_bytes(40'000, 6)), store, partition,
                                       context, nullptr, {}, std::nullopt));
  ASSERT_TRUE(held);
  Address missing = *held;
  // Flipping one bit of the hash gives an address that nothing was stored under, while the
  // partition and context stay the same.
  missing.hash.bytes[0] ^= 1;
  EXPECT_FALSE(run(read::stored_as_one_fragment(store, partition, missing)));
  // The count of 1 limits the fault to a single query. The first query below meets it and answers
  // no; the second asks for the same address and answers yes, which shows that the failure was not
  // remembered.
  store->fail_gets(leaf::Maintenance{}, 1);
  EXPECT_FALSE(run(read::stored_as_one_fragment(store, partition, *held)));
  EXPECT_TRUE(run(read::stored_as_one_fragment(store, partition, *held)));
}

TEST_F(VornStoragePipeline, RangesReadTheRightBytes) {
  const auto data = random_bytes(1'500'000, 9);
  auto address = run(write::write_content(plain_options(), Bytes::copy_from(data), store, partition, context, nullptr,
                                          {}, std::nullopt));
  ASSERT_TRUE(address);
  // The content is 1,500,000 bytes long. The ranges cover its start, a stretch that begins 4 bytes
  // before offset 262,144 and runs on to 700,001, the last byte with an end far past the content,
  // and a range whose end lies before its start.
  const std::pair<uint64_t, uint64_t> ranges[] = {{0, 10}, {262'140, 700'001}, {1'499'999, 3'000'000}, {10, 5}};
  for (auto [s, e] : ranges) {
    auto got = run(read::read({}, std::pair{s, e}, store, partition, *address, nullptr));
    ASSERT_TRUE(got) << got.error().to_string();
    // The expected bounds come from the library's own rule for ranges, so this checks that the
    // read follows that rule and that the bytes returned are the ones at the start it gives.
    const auto [es, ee] = read::effective_range(std::pair{s, e}, data.size());
    ASSERT_EQ(got->size(), ee - es);
    EXPECT_TRUE(std::equal(got->begin(), got->end(), data.begin() + es));
  }
}

// Writes the same content twice with one shared set of counters. With N chunks, a write submits N
// + 1 fragments, the extra one being the list. The first round stores them and the second finds
// them there.
TEST_F(VornStoragePipeline, TrackedWritesDeduplicateAndCount) {
  const auto data = random_bytes(2'000'000, 21);
  auto stats = std::make_shared<write_stats::FragmentWriteStats>();
  for (int round = 0; round < 2; ++round) {
    // Each round needs its own tracker, because waiting for it consumes it. The write gets a copy
    // of the handle and must have let go of it when it returns, or the wait would be refused as it
    // is at the end of this test.
    auto tracker = write_tracker::WriteTracker::make();
    auto address = run(write::write_content(plain_options(), Bytes::copy_from(data), store, partition, context, nullptr,
                                            {tracker, stats}, std::nullopt));
    ASSERT_TRUE(address) << address.error().to_string();
    auto done = run(write_tracker::WriteTracker::await_all(std::move(tracker)));
    EXPECT_TRUE(done) << done.error().to_string();
  }
  const auto counts = stats->snapshot();
  // Cutting the data again here gives N without a fixed number in the test. Two rounds then submit
  // 2(N + 1) fragments, of which N + 1 are duplicates, and the store ends with N + 1 entries, the
  // chunks of random data being distinct.
  const size_t chunks = chunker::boundaries(data, chunker::ChunkingMode::content_defined()).size();
  EXPECT_EQ(counts.fragments_submitted, 2 * (chunks + 1));
  EXPECT_EQ(counts.submitted_content_bytes, 2 * data.size());
  EXPECT_EQ(counts.fragments_deduplicated, chunks + 1);
  EXPECT_EQ(counts.leader_runs, chunks + 1);
  EXPECT_EQ(counts.no_remote, chunks + 1);
  EXPECT_EQ(store->size(), chunks + 1);

  // A tracker still held elsewhere cannot be awaited.
  auto tracker = write_tracker::WriteTracker::make();
  // A second handle to the same tracker stays alive across the call, which makes the wait return
  // an error instead of waiting. The text is compared in full, so rewording the message means
  // changing this line too.
  auto clone = tracker;
  auto refused = run(write_tracker::WriteTracker::await_all(std::move(tracker)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "WriteTracker::await_all called while another Arc handle is live");
}

// A file large enough to be cut by several tasks is read once to be cut,
// and again only where the store lacks a chunk: a chunk the store holds is
// known by the hash its bytes had when they were cut. Stored again with a
// few bytes changed, only the chunks around them are read twice, and the
// write is counted and stored as one that reads every chunk again.
TEST_F(VornStoragePipeline, ASplitFileIsReadAgainOnlyForTheChunksTheStoreLacks) {
  std::vector<uint8_t> data = random_bytes(70u << 20, 61);
  const fs::path source = dir / "split.bin";
  // Cuts the bytes as the writer would and collects the hashes of the chunks. Being a set, it
  // holds a chunk that occurs twice only once.
  const auto leaves_of = [](std::span<const uint8_t> bytes) {
    std::set<vorn_base::types::Hash> leaves;
    for (const auto& [from, to] : chunker::boundaries(bytes, chunker::ChunkingMode::content_defined()))
      leaves.insert(hash::hash_slice(bytes.subspan(from, to - from)));
    return leaves;
  };
  // The test's own record of which leaves the store has after the rounds so far. It is empty in
  // the first round, which the code below also uses to tell the two rounds apart.
  std::set<vorn_base::types::Hash> stored_leaves;
  for (const char* round : {"first write", "a few bytes changed"}) {
    SCOPED_TRACE(round);
    // In the second round, 100 bytes in the middle of the 70 MiB are overwritten. Nothing is
    // inserted, so the bytes after them keep their offsets.
    if (!stored_leaves.empty()) std::fill_n(data.begin() + (35u << 20), 100, 0x5a);
    write_file(source, data);
    const auto leaves = leaves_of(data);
    // Counts the distinct leaves that the store does not have yet: all of them in the first round,
    // only those near the changed bytes in the second.
    size_t lacking = 0;
    for (const auto& leaf : leaves) lacking += stored_leaves.count(leaf) == 0 ? 1 : 0;

    std::mutex mu;
    int fd = -1;
    uint64_t read_bytes = 0;
    // Adds up the bytes that reads of the source file returned, ignoring errors, ends of file and
    // other descriptors. It hands `n` back so that a hook can return it unchanged. The lock is
    // needed because several tasks may read at once.
    const auto count = [&](int from, ssize_t n) {
      std::lock_guard held(mu);
      if (from == fd && n > 0) read_bytes += static_cast<uint64_t>(n);
      return n;
    };
    auto stats = std::make_shared<write_stats::FragmentWriteStats>();
    auto tracker = write_tracker::WriteTracker::make();
    std::expected<write::WrittenContent, error::StorageError> written =
        std::unexpected(error::StorageError::internal("unset"));
    {
      vorn_io::testing::FaultHooks hooks;
      hooks.open = keep_descriptor_of("split.bin", mu, fd);
      // The three positioned read calls are hooked alike, so the count does not depend on which of
      // them the reader picks.
      hooks.pread = [&](int f, void* into, size_t n, off_t at) {
        return count(f, vorn_io::testing::FaultHooks::real().pread(f, into, n, at));
      };
      hooks.preadv = [&](int f, const iovec* iov, int parts, off_t at) {
        return count(f, vorn_io::testing::FaultHooks::real().preadv(f, iov, parts, at));
      };
      hooks.preadv2 = [&](int f, const iovec* iov, int parts, off_t at, int flags) {
        return count(f, vorn_io::testing::FaultHooks::real().preadv2(f, iov, parts, at, flags));
      };
      written = run(write::write_from_file(plain_options(), content::ContentSource::file(source), store, context,
                                           partition, nullptr, {tracker, stats}));
    }
    ASSERT_TRUE(written) << written.error().to_string();
    auto done = run(write_tracker::WriteTracker::await_all(std::move(tracker)));
    ASSERT_TRUE(done) << done.error().to_string();

    // This write is given no tracker and no counters, so `stats` still describes the file write
    // alone when it is read further down.
    auto from_memory = run(write::write_content(plain_options(), Bytes::copy_from(data), store, partition, context,
                                                nullptr, {}, std::nullopt));
    ASSERT_TRUE(from_memory) << from_memory.error().to_string();
    EXPECT_EQ(*from_memory, written->address);
    auto restored = run(read::read({}, std::nullopt, store, partition, written->address, nullptr));
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_TRUE(restored->size() == data.size() && std::equal(data.begin(), data.end(), restored->begin()));

    // Every chunk and the one list are counted as submitted, the stored ones
    // as deduplicated.
    const auto counts = stats->snapshot();
    // The list differs in both rounds from what is stored, since one changed leaf changes it, so
    // it is submitted but not deduplicated. That leaves chunks - lacking: zero in the first round
    // when no chunk repeats, and nearly all the chunks in the second.
    const size_t chunks = chunker::boundaries(data, chunker::ChunkingMode::content_defined()).size();
    EXPECT_EQ(counts.fragments_submitted, chunks + 1);
    EXPECT_EQ(counts.submitted_content_bytes, data.size());
    EXPECT_EQ(counts.fragments_deduplicated, chunks - lacking);
    // Once to cut it (and the seams between the cutting tasks again), then
    // each chunk the store lacked.
    uint64_t lacking_bytes = 0;
    for (const auto& [from, to] : chunker::boundaries(data, chunker::ChunkingMode::content_defined()))
      if (stored_leaves.count(hash::hash_slice(std::span<const uint8_t>(data).subspan(from, to - from))) == 0)
        lacking_bytes += to - from;
    // The first round lacks every chunk, so the reads must come to at least 70 + 70 = 140 MiB and
    // stay under 148. The second must stay under 78 MiB plus the few chunks that changed. The 8
    // MiB of slack is for the seams that are read again.
    EXPECT_GE(read_bytes, data.size() + lacking_bytes);
    EXPECT_LT(read_bytes, data.size() + lacking_bytes + (8u << 20));
    // The 100 changed bytes lie in one chunk or across two, and may move a cut and so change the
    // chunk after them. Content-defined cuts then fall where they did before, so the rest of the
    // file gives the old hashes.
    if (!stored_leaves.empty()) {
      EXPECT_LE(lacking, 3u);
    }
    stored_leaves.insert(leaves.begin(), leaves.end());
  }
}

TEST_F(VornStoragePipeline, ConcurrentLoadsShareOneRemoteFetch) {
  auto session = std::make_shared<FakeSession>();
  // The remote holds its answer back for 100 ms, so that the eight loads overlap and the later
  // ones meet a fetch already under way rather than a finished one.
  session->delay = std::chrono::milliseconds(100);
  const auto data = random_bytes(100'000, 4);
  const Address address{hash::hash_slice(data), context};
  // The header gives flags 0 and the same number for payload and content size, so the payload is
  // the content as it stands.
  session->hold(address.hash, {Fragment{0, 100'000, 100'000}, Bytes::copy_from(data)});
  // This outer coroutine uses its captures by reference. That works because the closure is a
  // temporary that lives until the end of the whole statement, and `run` returns the result within
  // it.
  auto results = run([&]() -> boost::asio::awaitable<std::vector<bool>> {
    platform::async::JoinSet<bool> set;
    for (int i = 0; i < 8; ++i) {
      // The spawned lambda captures nothing and takes its values as parameters, because parameters
      // are copied into the coroutine's frame. Captures would live in the closure object, which is
      // destroyed at the end of this statement while the task is still running.
      set.spawn(vorn_base::runtime::runtime(),
                [](auto store, Partition p, Address a, auto session,
                   std::vector<uint8_t> expected) -> boost::asio::awaitable<bool> {
                  auto loading = read::load_fragment({}, store, a, p, session);
                  auto got = co_await std::move(loading);
                  co_return got && got->second.size() == expected.size() &&
                      std::equal(expected.begin(), expected.end(), got->second.begin());
                }(store, partition, address, session, data));
    }
    std::vector<bool> out;
    for (;;) {
      // An empty answer means that no task is left in the set. A task that ended without a value
      // is recorded as false, so it fails the comparison with eight times true instead of being
      // lost.
      auto done = co_await set.join_next();
      if (!done) break;
      out.push_back(done->value_or(false));
    }
    co_return out;
  }());
  EXPECT_EQ(results, std::vector<bool>(8, true));
  // Eight loads may cause one fetch from the remote and one store of the result. A second fetch
  // would show that a load failed to join the one under way.
  EXPECT_EQ(session->gets.load(), 1);
  EXPECT_EQ(store->puts.load(), 1);
  ASSERT_TRUE(store->entry(partition, address));
  EXPECT_NE(store->entry(partition, address)->header.flags & 0x40000, 0u);
}

TEST_F(VornStoragePipeline, UnverifiedFetchesAreNotKept) {
  auto session = std::make_shared<FakeSession>();
  const auto data = random_bytes(50'000, 8);
  const Address good{hash::hash_slice(data), context};
  Address bad = good;
  // The remote is made to hold the same bytes under the right hash and under one with a flipped
  // bit, so the second entry is a copy that does not match its address.
  bad.hash.bytes[0] ^= 1;
  session->hold(good.hash, {Fragment{0, 50'000, 50'000}, Bytes::copy_from(data)});
  session->hold(bad.hash, {Fragment{0, 50'000, 50'000}, Bytes::copy_from(data)});
  read::ReadOptions trusting;
  trusting.trust_remote = true;
  auto wrong = run(read::load_fragment(trusting, store, bad, partition, session));
  ASSERT_TRUE(wrong);                          // taken on trust, handed to the caller
  EXPECT_FALSE(store->entry(partition, bad));  // but never kept
  auto right = run(read::load_fragment(trusting, store, good, partition, session));
  ASSERT_TRUE(right);
  EXPECT_TRUE(store->entry(partition, good));
  // Without trust the mismatch is an error.
  Address other = bad;
  // The other context makes this a new address for the local store. The session is filled by hash
  // alone, so it still serves the mismatched copy; the load therefore fails on the hash and not
  // because the fragment is missing.
  other.context = context_of(1);
  auto refused = run(read::load_fragment({}, store, other, partition, session));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("fragment hash mismatch"), std::string::npos);
}

TEST_F(VornStoragePipeline, BadCopiesAreHealedOrReplaced) {
  auto session = std::make_shared<FakeSession>();
  const auto data = random_bytes(40'000, 13);
  const Address address{hash::hash_slice(data), context};
  const vorn_base::types::FragmentWithPayload good{Fragment{0, 40'000, 40'000}, Bytes::copy_from(data)};
  auto wrong = random_bytes(40'000, 14);
  // The address belongs to `data`, but the remote serves `wrong` under it. The correct copy is
  // kept aside as the one the session has after healing.
  session->hold(address.hash, {Fragment{0, 40'000, 40'000}, Bytes::copy_from(wrong)});
  session->healed_copy = good;
  {
    vorn_base::testing::LogCapture logs;
    auto healed = run(read::load_fragment({}, store, address, partition, session));
    ASSERT_TRUE(healed) << healed.error().to_string();
    EXPECT_TRUE(healed->second == good.second);
    // The first fetch brings the wrong bytes and the second the healed ones. The caller sees only
    // the good copy and no error.
    EXPECT_EQ(session->gets.load(), 2);
  }
  // A local copy that cannot be expanded is fetched again and overwritten.
  const Address second{hash::hash_slice(wrong), context};
  session->hold(second.hash, {Fragment{0, 40'000, 40'000}, Bytes::copy_from(wrong)});
  // The entry claims to be 100 bytes of zstd data that expand to 40,000, but a hundred bytes of
  // value 1 are no zstd frame, so expanding it fails.
  store->set_entry(partition, second,
                   {Fragment{Fragment::FLAG_ZSTD, 100, 40'000}, Bytes::copy_from(std::vector<uint8_t>(100, 1))});
  // With no remote to ask, an unusable local copy counts as an absent one: the error is that the
  // address was not found, not that expanding failed.
  auto without_remote = run(read::load_fragment({}, store, second, partition, nullptr));
  ASSERT_FALSE(without_remote);
  EXPECT_TRUE(without_remote.error().is<leaf::AddressNotFound>());
  auto refetched = run(read::load_fragment({}, store, second, partition, session));
  ASSERT_TRUE(refetched) << refetched.error().to_string();
  // The payload size in the stored header goes from 100 to 40,000, which shows that the fetched
  // copy replaced the broken entry and was not just passed to the caller.
  EXPECT_EQ(store->entry(partition, second)->header.size_payload, 40'000u);
}

TEST_F(VornStoragePipeline, LocalStoreFailuresWithoutRemote) {
  const auto data = random_bytes(1000, 2);
  auto address = run(write::write_content(plain_options(), Bytes::copy_from(data), store, partition, context, nullptr,
                                          {}, std::nullopt));
  ASSERT_TRUE(address);
  // Without a count the fault lasts over both of the reads that follow. Each must pass on the
  // store's own error, since reporting the fragment as missing would hide that the store could not
  // answer.
  store->fail_gets(leaf::Maintenance{});
  auto failed = run(read::load_fragment({}, store, *address, partition, nullptr));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<leaf::Maintenance>()) << failed.error().to_string();
  std::vector<uint8_t> slice(data.size());
  auto into = run(read::read_into({}, std::nullopt, store, slice, *address, partition, nullptr));
  ASSERT_FALSE(into);
  EXPECT_TRUE(into.error().is<leaf::Maintenance>()) << into.error().to_string();
  // A count of 0 takes the fault away. Otherwise the last load would report maintenance again, and
  // the answer for a fragment that really is missing would go untested.
  store->fail_gets(leaf::Maintenance{}, 0);
  Address missing = *address;
  missing.hash.bytes[5] ^= 0xff;
  auto absent = run(read::load_fragment({}, store, missing, partition, nullptr));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is<leaf::AddressNotFound>());
}

// A leaf that neither the local store nor the remote holds fails a read into
// memory after one fetch of it: the failed fetch is the leaf's answer.
TEST_F(VornStoragePipeline, ALeafMissingEverywhereIsFetchedOnceAndFailsTheRead) {
  const auto data = random_bytes(1'000'000, 12);
  auto address = run(write::write_content(plain_options(), Bytes::copy_from(data), store, partition, context, nullptr,
                                          {}, std::nullopt));
  ASSERT_TRUE(address);
  // The root's payload is the list of leaves, which is decoded to learn their hashes. More than
  // two leaves are required, so that the read has others to fetch besides the missing one.
  auto root = store->entry(partition, *address);
  ASSERT_TRUE(root && root->payload);
  const auto leaves = defragment::list_entries(root->payload->span());
  ASSERT_GT(leaves.size(), 2u);
  // A local store that lost one leaf, over a remote that holds none.
  auto lossy = std::make_shared<MemoryStore>();
  lossy->set_entry(partition, *address, *root);
  // Starts at 1, so the first leaf is the one left out. The root and the other leaves are copied
  // over, which means that a fetch from the remote can only be for that leaf.
  for (size_t i = 1; i < leaves.size(); ++i) {
    const Address leaf{leaves[i].hash, context};
    lossy->set_entry(partition, leaf, *store->entry(partition, leaf));
  }
  auto session = std::make_shared<FakeSession>();
  auto got = run(read::read({}, std::nullopt, lossy, partition, *address, session));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<leaf::AddressNotFound>()) << got.error().to_string();
  EXPECT_EQ(session->gets.load(), 1);
}

struct FailedRestoreCase {
  const char* name;
  // The size decides the shape: 10,000 bytes are stored as one fragment, 1,000,000 bytes as a list
  // with several leaves. So the two cases take different ways to the file as well as failing at
  // different steps.
  size_t size;
  bool fail_rename;  // else every write fails
};

TEST_F(VornStoragePipeline, FailedRestoreKeepsTheOldFile) {
  const FailedRestoreCase cases[] = {
      {"single fragment, rename fails", 10'000, true},
      {"fragment tree, writes fail", 1'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = random_bytes(c.size, 12);
    auto address = run(write::write_content(plain_options(), Bytes::copy_from(data), store, partition, context, nullptr,
                                            {}, std::nullopt));
    ASSERT_TRUE(address);
    const fs::path target = dir / "scene.blend";
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    write_file(target, old);
    std::expected<read::FileRead, error::StorageError> result = std::unexpected(error::StorageError::internal("unset"));
    {
      vorn_io::testing::FaultHooks hooks;
      if (c.fail_rename) {
        // Behaves like the system call it stands for: -1 with `errno` set. The new content has
        // been written to the temporary file by then and only the last step fails.
        hooks.rename = [](const char*, const char*) {
          errno = EIO;
          return -1;
        };
      } else {
        // Both the plain and the vectored write are made to fail as on a full disk, so the case
        // does not depend on which of them the writer uses.
        hooks.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
          errno = ENOSPC;
          return -1;
        };
        hooks.pwritev = [](int, const iovec*, int, off_t) -> ssize_t {
          errno = ENOSPC;
          return -1;
        };
      }
      result = run(read::read_into_file({}, std::nullopt, store, target, kSuffix, partition, *address, nullptr));
    }
    EXPECT_FALSE(result);
    // The new content goes to a temporary file and takes the target's name by the rename at the
    // end, so a failure at either step leaves the old bytes in place. The temporary file must be
    // removed on these paths too.
    EXPECT_EQ(read_file(target), old);
    EXPECT_FALSE(fs::exists(read::temporary_name(target, kSuffix)));
  }
}

// A file known to hold an earlier content lends the new content the leaves
// they share (copied, not written from the store), but only while it shows
// the known size and time from before the copy to after it; otherwise the
// new content is written in full.
TEST_F(VornStoragePipeline, AKnownOldFileLendsOnlyWhileItsCheckHoldsAndOnlyTheLeavesItStillHolds) {
  const std::vector<uint8_t> before = random_bytes(8'000'000, 21);
  std::vector<uint8_t> after = before;
  // Changes the first 64 bytes and inserts 5 bytes at 4,000,000. The leaves after the insertion
  // are still shared, but lie 5 bytes further on than in the old file, so a copy that used the
  // same offset on both sides would give wrong bytes.
  for (size_t i = 0; i < 64; ++i) after[i] ^= 0x5a;
  after.insert(after.begin() + 4'000'000, {1, 2, 3, 4, 5});
  auto old_address = run(write::write_content(plain_options(), Bytes::copy_from(before), store, partition, context,
                                              nullptr, {}, std::nullopt));
  auto new_address = run(write::write_content(plain_options(), Bytes::copy_from(after), store, partition, context,
                                              nullptr, {}, std::nullopt));
  ASSERT_TRUE(old_address && new_address);
  const fs::path target = dir / "scene.blend";
  constexpr time_t kSeconds = 1'600'000'000;
  // The time is in milliseconds and must match what `set_time` gives the file: 1,600,000,000
  // seconds and 250,000,000 nanoseconds make 1,600,000,000,250.
  const read::KnownContent known{*old_address, before.size(), uint64_t{kSeconds} * 1000 + 250};
  // Sets access and modification time alike. The assertion inside is a fatal one, which GoogleTest
  // allows only in functions that return nothing, so this lambda must stay without a result.
  const auto set_time = [](const fs::path& p, long nanoseconds) {
    const struct timespec times[2] = {{kSeconds, nanoseconds}, {kSeconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  // Flips one byte far from both changes and gives the file another time.
  const auto edit = [&](const fs::path& p) {
    // Opening for both reading and writing keeps the rest of the file; writing alone would cut it
    // to nothing. The file is closed before its time is set, because the byte reaches the file at
    // the close and would move the time again.
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(7'000'000);
    f.put(static_cast<char>(before[7'000'000] ^ 1));
    f.close();
    set_time(p, 900'000'000);
  };
  enum class Edit { none, other_bytes_and_time, other_time, other_size, while_copied };
  struct Case {
    const char* name;
    Edit edit;
    // Whether leaves are expected to be taken from the old file. The content of the result must be
    // right in either case.
    bool copies;
  };
  // Each leaf read from the old file is hashed before it counts, so an edit
  // made after the file was checked costs only the edited leaf.
  const Case cases[] = {
      {"as known", Edit::none, true},
      {"same size, other bytes, another time", Edit::other_bytes_and_time, false},
      {"same bytes, another time", Edit::other_time, false},
      {"another size, the known time", Edit::other_size, false},
      {"edited after it was checked, before the copy", Edit::while_copied, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> on_disk = before;
    if (c.edit == Edit::other_size) on_disk.push_back(0);
    write_file(target, on_disk);
    // Comes after the write, which sets the time to now. The case with another size gets the known
    // time as well, so that only its extra byte, 8,000,001 instead of 8,000,000, gives it away.
    set_time(target, 250'000'000);
    if (c.edit == Edit::other_bytes_and_time) edit(target);
    if (c.edit == Edit::other_time) set_time(target, 900'000'000);
    std::atomic<uint64_t> read_from_old{0};
    const auto is_old_file = [&](int fd) {
      std::error_code ec;
      // Asks the kernel which path the descriptor belongs to. The temporary file has another name
      // than the target, so its descriptor does not match while the copy goes on. A link that
      // cannot be read counts as no.
      const fs::path named = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      return !ec && named == target;
    };
    std::expected<read::FileRead, error::StorageError> result = std::unexpected(error::StorageError::internal("unset"));
    std::atomic<bool> edited{false};
    {
      vorn_io::testing::FaultHooks hooks;
      // The old file is first read for a copy after it was checked.
      hooks.pread = [&](int fd, void* buffer, size_t length, off_t offset) {
        // The first read of the old file triggers the edit, before the real read, so the file has
        // passed its check but none of it has been copied. The exchange makes one caller do the
        // edit, even when several reads arrive at once.
        if (c.edit == Edit::while_copied && is_old_file(fd) && !edited.exchange(true)) edit(target);
        const ssize_t n = vorn_io::testing::FaultHooks::real().pread(fd, buffer, length, offset);
        if (n > 0 && is_old_file(fd)) read_from_old += static_cast<uint64_t>(n);
        return n;
      };
      result =
          run(read::read_into_file({}, std::nullopt, store, target, kSuffix, partition, *new_address, nullptr, known));
    }
    ASSERT_TRUE(result) << result.error().to_string();
    // Guards the case itself: if the old file were not read through this hook, the edit would not
    // have happened and the comparison below would prove nothing about it.
    if (c.edit == Edit::while_copied) {
      EXPECT_TRUE(edited.load());
    }
    EXPECT_TRUE(read_file(target) == after);
    if (c.copies) {
      // Three quarters of the 8,000,005 bytes is 6,000,003. The changes touch the leaves at the
      // start and in the middle, and the late edit one more, so the bulk of the content still has
      // to come from the old file.
      EXPECT_GT(read_from_old.load(), after.size() * 3 / 4);
    } else {
      // When size or time is off, not a single byte of the old file may be read: the check comes
      // before any copying.
      EXPECT_EQ(read_from_old.load(), 0u);
    }
    EXPECT_FALSE(fs::exists(read::temporary_name(target, kSuffix)));
  }
}

// A file written from the store has the write-back of every byte started as
// it is written, before any flush and so before its rename, whether the
// bytes come from the store or from a known old file. A file system that
// cannot start it still gets the file; a failure to start it fails the
// write and keeps the old file.
TEST_F(VornStoragePipeline, AFlushedFileStartsItsWriteBackAsItIsWritten) {
  const std::vector<uint8_t> before = random_bytes(3'000'000, 31);
  std::vector<uint8_t> after = before;
  // Only the first 64 bytes differ and nothing is inserted, so the old and new content have the
  // same length and share the leaves behind the start.
  for (size_t i = 0; i < 64; ++i) after[i] ^= 0x5a;
  auto old_address = run(write::write_content(plain_options(), Bytes::copy_from(before), store, partition, context,
                                              nullptr, {}, std::nullopt));
  auto new_address = run(write::write_content(plain_options(), Bytes::copy_from(after), store, partition, context,
                                              nullptr, {}, std::nullopt));
  ASSERT_TRUE(old_address && new_address);
  constexpr time_t kSeconds = 1'600'000'000;
  const read::KnownContent known{*old_address, before.size(), uint64_t{kSeconds} * 1000 + 250};
  enum class Start { works, unsupported, fails };
  struct Case {
    const char* name;
    bool flushed;
    // Chooses whether the read is told about the old file. The file itself is there in each case
    // with the known size and time.
    bool from_known_file;
    Start start;
  };
  const Case cases[] = {
      {"not flushed", false, false, Start::works},
      {"not flushed, shared leaves copied from the old file", false, true, Start::works},
      {"flushed, from the store", true, false, Start::works},
      {"flushed, shared leaves copied from the old file", true, true, Start::works},
      {"flushed, the file system cannot start write-back", true, false, Start::unsupported},
      {"flushed, starting write-back fails", true, true, Start::fails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / "scene.blend";
    write_file(target, before);
    const struct timespec times[2] = {{kSeconds, 250'000'000}, {kSeconds, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    std::mutex mu;
    int temp_fd = -1;
    // Filled by the hook, possibly from several threads, and so kept under `mu`, like the
    // descriptor and the flags beside it.
    std::vector<std::pair<uint64_t, uint64_t>> started;  // ranges of the temporary file, before its flush
    bool flushed = false;
    bool renamed = false;
    bool started_after_flush = false;  // or after the rename
    std::expected<read::FileRead, error::StorageError> result = std::unexpected(error::StorageError::internal("unset"));
    {
      vorn_io::testing::FaultHooks hooks;
      hooks.open = keep_descriptor_of(kSuffix, mu, temp_fd);
      hooks.sync_file_range = [&](int fd, off_t offset, off_t length, unsigned int flags) {
        EXPECT_EQ(flags, unsigned{SYNC_FILE_RANGE_WRITE});
        // The faulty cases return before anything is recorded, so `started` stays empty for them.
        // ENOSYS stands for a system without this call, which the restore must put up with; EIO is
        // a real failure, which it must report.
        if (c.start != Start::works) {
          errno = c.start == Start::unsupported ? ENOSYS : EIO;
          return -1;
        }
        std::lock_guard held(mu);
        if (fd == temp_fd) {
          started.emplace_back(offset, offset + length);
          // Once true it stays true, so a single start that comes after the flush or the rename is
          // enough to fail the test, whatever follows it.
          started_after_flush = started_after_flush || flushed || renamed;
        }
        return vorn_io::testing::FaultHooks::real().sync_file_range(fd, offset, length, flags);
      };
      hooks.fdatasync = [&](int fd) {
        std::lock_guard held(mu);
        // The flag is set before the real flush begins, under the same lock as the starts are
        // recorded, so a start that arrives while the flush is running counts as late.
        if (fd == temp_fd) flushed = true;
        return vorn_io::testing::FaultHooks::real().fdatasync(fd);
      };
      // The lock covers only the flag and is released before the real rename. Setting the flag
      // first means that a start during the rename is counted as late too.
      hooks.rename = [&](const char* from, const char* to) {
        {
          std::lock_guard held(mu);
          if (std::string_view(from).ends_with(kSuffix)) renamed = true;
        }
        return vorn_io::testing::FaultHooks::real().rename(from, to);
      };
      read::ReadOptions options;
      options.sync_file = c.flushed;
      result = run(read::read_into_file(options, std::nullopt, store, target, kSuffix, partition, *new_address, nullptr,
                                        c.from_known_file ? std::optional(known) : std::nullopt));
    }
    EXPECT_FALSE(fs::exists(read::temporary_name(target, kSuffix)));
    if (c.start == Start::fails) {
      ASSERT_FALSE(result);
      // The failed write-back start ends the restore before its rename, so the target still has
      // the earlier content. The checks after this need a result and are skipped.
      EXPECT_TRUE(read_file(target) == before);
      continue;
    }
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(read_file(target) == after);
    EXPECT_EQ(flushed, c.flushed);
    EXPECT_FALSE(started_after_flush);
    // Sorted by their start, the ranges are joined from 0 on: {0, 5} and {5, 9} reach 9, while {0,
    // 5} and {6, 9} stop at 5 because byte 5 is missing. Reaching the full size therefore means
    // that there was no gap, though overlaps are allowed. With an unsupported call nothing was
    // recorded and the reach is 0.
    std::sort(started.begin(), started.end());
    uint64_t reach = 0;
    for (const auto& [from, to] : started)
      if (from <= reach) reach = std::max(reach, to);
    EXPECT_EQ(reach, c.start == Start::works ? after.size() : 0);
  }
}

TEST_F(VornStoragePipeline, FileWriterChecksBoundsAndCoverage) {
  struct PieceAt {
    uint64_t offset;
    size_t length;
  };
  struct Case {
    const char* name;
    std::vector<PieceAt> pieces;
    const char* error;  // null: success
  };
  // The total is 12. In the out-of-bounds case 10 + 5 = 15 exceeds it. In the last case the
  // lengths add up to 6 + 6 = 12, but the pieces cover only bytes 0 to 10; a check that added up
  // lengths would accept it, so the writer has to measure the union.
  const Case cases[] = {
      {"exact cover", {{0, 7}, {7, 5}}, nullptr},
      {"ends at the total", {{7, 5}, {0, 7}}, nullptr},
      {"out of bounds", {{10, 5}}, "file write out of bounds: offset 10 + 5 > 12"},
      {"too short", {{0, 7}}, "defragmented content covers 7 of 12 bytes"},
      {"overlap hides a hole", {{0, 6}, {4, 6}}, "defragmented content covers 10 of 12 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "pieces.bin";
    auto outcome = run([&]() -> boost::asio::awaitable<std::expected<void, error::StorageError>> {
      auto opening = defragment::open_file_write(path, 12);
      auto file = co_await std::move(opening);
      std::vector<defragment::Piece> pieces;
      for (const auto& p : c.pieces) {
        std::vector<uint8_t> bytes(p.length, 0x5a);
        // A piece with bytes and no source offset comes from memory. The value of the bytes does
        // not matter here, since only offsets and lengths are tested.
        pieces.push_back(defragment::Piece{p.offset, Bytes::copy_from(bytes), std::nullopt});
      }
      auto writing = write_pieces(file->clone(), 12, std::move(pieces));
      co_return co_await std::move(writing);
    }());
    if (c.error == nullptr) {
      EXPECT_TRUE(outcome) << outcome.error().to_string();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().to_string(), c.error);
    }
  }
}

// A checked copy is written only when the bytes read from the old file hash
// to its leaf; a leaf the old file no longer holds (other bytes, or past its
// end) is handed back unwritten, or fails the write when nobody takes it.
TEST_F(VornStoragePipeline, ACheckedCopyIsWrittenOnlyWhenItsBytesHashToItsLeaf) {
  const auto kept = random_bytes(5'000, 61);
  const auto changed = random_bytes(3'000, 62);
  const auto beyond = random_bytes(2'000, 63);
  const fs::path old_path = dir / "old.bin";
  std::vector<uint8_t> old = kept;
  std::vector<uint8_t> rewritten = changed;
  // One flipped bit in the middle of the second leaf: its size and place still fit, so only
  // hashing the bytes can tell that the leaf is gone. The old file is now 5,000 + 3,000 = 8,000
  // bytes long.
  rewritten[1'500] ^= 1;
  old.insert(old.end(), rewritten.begin(), rewritten.end());
  write_file(old_path, old);
  const auto leaf_of = [](const std::vector<uint8_t>& bytes, uint64_t dest) {
    return defragment::LeafReference{hash::hash_slice(bytes), 0, bytes.size(), Context{}, dest, bytes.size()};
  };
  const uint64_t total = kept.size() + changed.size() + beyond.size();
  // The new file holds the three leaves in another order than the old one.
  const std::vector<defragment::LeafReference> leaves = {leaf_of(changed, 0), leaf_of(kept, changed.size()),
                                                         leaf_of(beyond, changed.size() + kept.size())};
  // Where each leaf is looked for in the old file, in the order of `leaves`: 5,000, 0 and 7,500.
  // The third asks for 2,000 bytes from 7,500, which runs 1,500 bytes past the end.
  const std::vector<uint64_t> places = {kept.size(), 0, old.size() - 500};
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "handed back" : "nobody takes them");
    const fs::path path = dir / "checked.bin";
    // Takes away the file of the earlier round, so bytes found in it later were written by this
    // one. A path that does not exist is no error here.
    fs::remove(path);
    // The list collects the leaves that could not be copied. A null pointer means that nobody will
    // fill them in, and then the first such leaf has to fail the write.
    auto unwritten = taken ? std::make_shared<std::vector<defragment::LeafReference>>() : nullptr;
    auto outcome = run([&]() -> boost::asio::awaitable<std::expected<void, error::StorageError>> {
      auto opening_old = vorn_io::driver::IoDriver::global().open(old_path, vorn_io::file::OpenOptions{.read = true});
      auto from = co_await std::move(opening_old);
      auto opening = defragment::open_file_write(path, total);
      auto file = co_await std::move(opening);
      if (!from || !file) co_return std::unexpected(error::StorageError::internal("open"));
      auto queue = platform::async::channel<defragment::Piece>(leaves.size());
      for (size_t i = 0; i < leaves.size(); ++i) {
        // Such a piece carries no bytes of its own: it names a place and length in the old file,
        // and the leaf that the bytes found there must hash to.
        auto sending = queue.first.send(defragment::Piece{.offset = leaves[i].dest_offset,
                                                          .copy_from = places[i],
                                                          .copy_length = leaves[i].leaf_size,
                                                          .checked = leaves[i]});
        co_await std::move(sending);
      }
      { auto closing = std::move(queue.first); }
      auto writing = defragment::write_to_file(file->clone(), total, std::move(queue.second), std::move(*from),
                                               defragment::WriteBack::Deferred, unwritten);
      co_return co_await std::move(writing);
    }());
    if (!taken) {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().to_string().starts_with("the old file no longer holds leaf "))
          << outcome.error().to_string();
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    // The leaves handed back are compared in order: the one with the flipped bit, then the one
    // past the end.
    EXPECT_EQ(*unwritten, (std::vector<defragment::LeafReference>{leaves[0], leaves[2]}));
    // Only the leaf the old file still holds was written; the rest is the
    // file's own zeros, for the caller to fill from the store.
    std::vector<uint8_t> expected(total, 0);
    // Bytes 3,000 to 8,000 hold the kept leaf, with zeros on both sides. The comparison also fixes
    // the length at 10,000, although the last 2,000 bytes were not written.
    std::copy(kept.begin(), kept.end(), expected.begin() + static_cast<std::ptrdiff_t>(changed.size()));
    EXPECT_TRUE(read_file(path) == expected);
  }
}

// Pieces reach the writer in any order and in batches larger than one
// write; the file must hold every byte where it belongs, also when the
// system writes less than asked, and a failure after some batches landed is
// still reported.
TEST_F(VornStoragePipeline, FileWriterPlacesPiecesInAnyOrder) {
  enum class Order { InOrder, Reversed, Shuffled };
  enum class Writes { Whole, Short, FailHalfway };
  struct Case {
    const char* name;
    Order order;
    Writes writes;
  };
  const Case cases[] = {
      {"in order", Order::InOrder, Writes::Whole},
      {"reversed", Order::Reversed, Writes::Whole},
      {"shuffled", Order::Shuffled, Writes::Whole},
      {"shuffled, short writes", Order::Shuffled, Writes::Short},
      {"in order, the disk fills halfway", Order::InOrder, Writes::FailHalfway},
  };
  // More than one batch's worth, in pieces of uneven sizes.
  const auto data = random_bytes((defragment::WRITE_BATCH_BYTES * 5) / 4 + 12'345, 41);
  std::vector<std::pair<uint64_t, size_t>> cuts;
  for (uint64_t at = 0, step = 0; at < data.size(); ++step) {
    // Sizes start at 200,000 and grow by 7,919 a step, wrapping before they reach 350,000:
    // 200,000, 207,919, 215,838 and so on. The last piece takes what is left. Uneven sizes keep
    // the cuts away from round offsets.
    const size_t n = std::min<uint64_t>(data.size() - at, 200'000 + (step * 7'919) % 150'000);
    cuts.emplace_back(at, n);
    at += n;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto order = cuts;
    if (c.order == Order::Reversed) std::reverse(order.begin(), order.end());
    // The fixed seed gives the same order on each run with the same library, so a failure can be
    // repeated.
    if (c.order == Order::Shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(7));
    const fs::path path = dir / "ordered.bin";
    fs::remove(path);
    // Optional, so that the cases with whole writes run with no hooks in place at all.
    std::optional<vorn_io::testing::FaultHooks> hooks;
    if (c.writes != Writes::Whole) hooks.emplace();
    if (c.writes == Writes::Short) {
      // At most 4,099 bytes of the first segment per call.
      hooks->pwritev = [](int fd, const iovec* iov, int, off_t offset) -> ssize_t {
        // Returns a short count, as the system may. The writer has to go on from the byte where
        // the call stopped, often in the middle of a segment: 200,000 bytes in one segment take at
        // least 49 calls of 4,099.
        iovec first = iov[0];
        first.iov_len = std::min<size_t>(first.iov_len, 4'099);
        return vorn_io::testing::FaultHooks::real().pwritev(fd, &first, 1, offset);
      };
    }
    if (c.writes == Writes::FailHalfway) {
      const auto half = static_cast<off_t>(data.size() / 2);
      hooks->pwritev = [half](int fd, const iovec* iov, int count, off_t offset) -> ssize_t {
        // Decides by the offset at which a call starts, so writes in the first half reach the disk
        // before one fails. The error must come through even though part of the content was
        // written.
        if (offset >= half) {
          errno = ENOSPC;
          return -1;
        }
        return vorn_io::testing::FaultHooks::real().pwritev(fd, iov, count, offset);
      };
    }
    auto outcome = run([&]() -> boost::asio::awaitable<std::expected<void, error::StorageError>> {
      auto opening = defragment::open_file_write(path, data.size());
      auto file = co_await std::move(opening);
      std::vector<defragment::Piece> pieces;
      for (const auto& [offset, length] : order)
        pieces.push_back(
            defragment::Piece{offset, Bytes::copy_from(std::span(data).subspan(offset, length)), std::nullopt});
      auto writing = write_pieces(file->clone(), data.size(), std::move(pieces));
      co_return co_await std::move(writing);
    }());
    // Takes the hooks off before the result is looked at.
    hooks.reset();
    if (c.writes == Writes::FailHalfway) {
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().to_string().find("write to file"), std::string::npos) << outcome.error().to_string();
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(read_file(path) == data);
  }
}

// A file opened for writing is given its blocks before its first byte is
// written, so that its writes find them in place. Where the file system
// cannot give them, or has no room for all of them at once, the file is
// written as before.
TEST_F(VornStoragePipeline, AFileIsGivenItsBlocksBeforeItIsWritten) {
  enum class Blocks { given, unsupported, no_room };
  struct Case {
    const char* name;
    Blocks blocks;
  };
  const Case cases[] = {
      {"the file system gives them", Blocks::given},
      {"the file system cannot", Blocks::unsupported},
      {"no room for all of them at once", Blocks::no_room},
  };
  const auto data = random_bytes(6'000'000 + 4'321, 47);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "placed.bin";
    fs::remove(path);
    // Stays -1 if the file's status cannot be read, so that this is not taken for a file with no
    // blocks, which is the expected answer in two of the cases.
    blkcnt_t blocks_at_open = -1;
    std::expected<void, error::StorageError> outcome = std::unexpected(error::StorageError::internal("unset"));
    {
      vorn_io::testing::FaultHooks hooks;
      if (c.blocks != Blocks::given) {
        // Two refusals that must not fail the write: the file system does not know the call, or it
        // cannot provide the whole size now. In both the writer goes on without the blocks.
        hooks.fallocate = [&c](int, int, off_t, off_t) {
          errno = c.blocks == Blocks::unsupported ? EOPNOTSUPP : ENOSPC;
          return -1;
        };
      }
      outcome = run([&]() -> boost::asio::awaitable<std::expected<void, error::StorageError>> {
        auto opening = defragment::open_file_write(path, data.size());
        auto file = co_await std::move(opening);
        if (!file) co_return std::unexpected(error::StorageError::internal("open"));
        // Looked at between opening the file and sending the first piece, so blocks found here
        // come from opening and not from written data.
        struct ::stat st {};
        if (::fstat(file->fd(), &st) == 0) blocks_at_open = st.st_blocks;
        std::vector<defragment::Piece> pieces;
        for (uint64_t at = 0; at < data.size(); at += 1'000'000) {
          const size_t n = std::min<uint64_t>(1'000'000, data.size() - at);
          pieces.push_back(defragment::Piece{at, Bytes::copy_from(std::span(data).subspan(at, n)), std::nullopt});
        }
        auto writing = write_pieces(file->clone(), data.size(), std::move(pieces));
        co_return co_await std::move(writing);
      }());
    }
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(read_file(path) == data);
    // Blocks may be given in larger units than the content needs, but the file must still end at
    // its last byte.
    EXPECT_EQ(fs::file_size(path), data.size());
    if (c.blocks == Blocks::given) {
      // `st_blocks` counts units of 512 bytes, whatever the file system's block size is: the
      // 6,004,321 bytes need at least 11,728 of them.
      EXPECT_GE(static_cast<uint64_t>(blocks_at_open) * 512, data.size());
    } else {
      EXPECT_EQ(blocks_at_open, 0);
    }
  }
}

// A batch is written in parts at once, so a large file is written at the
// pace of several cores. Every byte still lands where it belongs, also where
// a part begins inside a piece copied from the old file.
TEST_F(VornStoragePipeline, ABatchIsWrittenInPartsAtOnce) {
  // An unknown number of cores counts as one, so the test is skipped then too, instead of waiting
  // for a second write that may not come.
  if (vorn_base::runtime::budget::available_parallelism().value_or(1) < 2)
    GTEST_SKIP() << "with one core a batch is written in one part";
  const size_t size = 4 * defragment::WRITE_PART_BYTES;
  const auto data = random_bytes(size, 53);
  // The old file holds the same bytes further on, so a copy that misses its
  // place in the old file shows.
  const std::vector<uint8_t> lead(123'457, 0xa5);
  const fs::path old_path = dir / "old.bin";
  {
    std::vector<uint8_t> old = lead;
    old.insert(old.end(), data.begin(), data.end());
    write_file(old_path, old);
  }
  struct Case {
    const char* name;
    // Either nothing or everything but the last 1,000,003 bytes. The second value makes one long
    // copied piece, so the borders between parts fall inside it and the source offset has to be
    // moved along with the part.
    uint64_t copied;  // the first bytes come from the old file, the rest from the store
  };
  const Case cases[] = {
      {"from the store", 0},
      {"copied from the old file, a part beginning inside the copy", size - 1'000'003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "parts.bin";
    fs::remove(path);
    std::mutex mu;
    std::condition_variable changed;
    int fd_of_file = -1;
    int writing_now = 0;
    int most_at_once = 0;
    std::expected<void, error::StorageError> outcome = std::unexpected(error::StorageError::internal("unset"));
    {
      vorn_io::testing::FaultHooks hooks;
      hooks.open = keep_descriptor_of("parts.bin", mu, fd_of_file);
      // Each write of the file from the store waits until two have been
      // under way at once. Written one part after another, the first one
      // waits out its time.
      hooks.pwritev = [&](int fd, const iovec* iov, int count, off_t offset) -> ssize_t {
        bool ours = false;
        {
          std::unique_lock held(mu);
          ours = fd == fd_of_file;
          if (ours && c.copied == 0) {
            most_at_once = std::max(most_at_once, ++writing_now);
            changed.notify_all();
            changed.wait_for(held, std::chrono::seconds(30), [&] { return most_at_once >= 2; });
          }
        }
        // The real write runs without the lock, or the hook itself would put the writes one after
        // another.
        const ssize_t n = vorn_io::testing::FaultHooks::real().pwritev(fd, iov, count, offset);
        if (ours) {
          std::lock_guard held(mu);
          --writing_now;
        }
        return n;
      };
      outcome = run([&]() -> boost::asio::awaitable<std::expected<void, error::StorageError>> {
        auto opening_old = vorn_io::driver::IoDriver::global().open(old_path, vorn_io::file::OpenOptions{.read = true});
        auto old = co_await std::move(opening_old);
        auto opening = defragment::open_file_write(path, size);
        auto file = co_await std::move(opening);
        if (!old || !file) co_return std::unexpected(error::StorageError::internal("open"));
        std::vector<defragment::Piece> pieces;
        // The copied stretch, if there is one, comes first and starts in the old file behind the
        // lead. The piece after it carries the remaining bytes in memory, and the two meet exactly
        // at `c.copied`.
        if (c.copied > 0)
          pieces.push_back(defragment::Piece{.offset = 0, .copy_from = lead.size(), .copy_length = c.copied});
        pieces.push_back(
            defragment::Piece{c.copied, Bytes::copy_from(std::span(data).subspan(c.copied)), std::nullopt});
        auto writing = write_pieces(file->clone(), size, std::move(pieces), std::move(*old));
        co_return co_await std::move(writing);
      }());
    }
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(read_file(path) == data);
    if (c.copied == 0) {
      EXPECT_GE(most_at_once, 2);
    }
  }
}

// Starting a written batch's write-back makes the kernel map and submit
// every page, which takes about as long as writing the batch: the next batch
// is written meanwhile, and every start has been made when the writer
// returns, so a flush or rename after it finds every byte handed to the disk.
TEST_F(VornStoragePipeline, TheNextBatchIsWrittenWhileTheLastOnesWriteBackStarts) {
  const size_t batch = defragment::WRITE_BATCH_BYTES;
  // Exactly two batches, sent below as two pieces, so an offset of `batch` or more identifies a
  // write of the second.
  const auto data = random_bytes(2 * batch, 43);
  const fs::path path = dir / "batches.bin";
  std::mutex mu;
  std::condition_variable changed;
  int fd_of_file = -1;
  bool first_start_done = false;
  bool second_written_meanwhile = false;  // before the first start was done
  bool returned = false;
  bool started_after_return = false;
  std::vector<std::pair<uint64_t, uint64_t>> started;
  std::expected<void, error::StorageError> outcome = std::unexpected(error::StorageError::internal("unset"));
  {
    vorn_io::testing::FaultHooks hooks;
    hooks.open = keep_descriptor_of("batches.bin", mu, fd_of_file);
    hooks.pwritev = [&](int fd, const iovec* iov, int count, off_t offset) -> ssize_t {
      {
        std::lock_guard held(mu);
        // Records a write of the second batch only while the first start is still held up.
        // Notifying wakes the start that waits for it in the hook below.
        if (fd == fd_of_file && static_cast<uint64_t>(offset) >= batch && !first_start_done) {
          second_written_meanwhile = true;
          changed.notify_all();
        }
      }
      return vorn_io::testing::FaultHooks::real().pwritev(fd, iov, count, offset);
    };
    hooks.sync_file_range = [&](int fd, off_t offset, off_t length, unsigned int flags) {
      std::unique_lock held(mu);
      if (fd == fd_of_file) {
        // The range is noted before the wait, so the size is 1 for the first start alone. Later
        // starts are not held up and may run while the first one waits.
        started.emplace_back(offset, offset + length);
        started_after_return = started_after_return || returned;
        if (started.size() == 1) {
          // The pool may reach this start before or after the next batch is
          // written; either way that batch must come before the start ends.
          // A writer that waits for this start before its next batch never
          // gets there: the wait then ends on its own and the test fails.
          changed.wait_for(held, std::chrono::seconds(30), [&] { return second_written_meanwhile; });
          first_start_done = true;
        }
      }
      // Released before the real call, which may take long; writes that need the mutex for their
      // own check would otherwise be stopped by it.
      held.unlock();
      return vorn_io::testing::FaultHooks::real().sync_file_range(fd, offset, length, flags);
    };
    outcome = run([&]() -> boost::asio::awaitable<std::expected<void, error::StorageError>> {
      auto opening = defragment::open_file_write(path, data.size());
      auto file = co_await std::move(opening);
      std::vector<defragment::Piece> pieces;
      for (uint64_t offset : {uint64_t{0}, uint64_t{batch}})
        pieces.push_back(
            defragment::Piece{offset, Bytes::copy_from(std::span(data).subspan(offset, batch)), std::nullopt});
      auto writing =
          write_pieces(file->clone(), data.size(), std::move(pieces), std::nullopt, defragment::WriteBack::AsWritten);
      auto written = co_await std::move(writing);
      std::lock_guard held(mu);
      // Set as soon as the writer has returned and while the hooks are still in place, so a start
      // that the writer left running behind it is seen as late.
      returned = true;
      co_return written;
    }());
  }
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(read_file(path) == data);
  EXPECT_TRUE(second_written_meanwhile);
  EXPECT_FALSE(started_after_return);
  // Joins the ranges from 0 on and stops at the first gap, so reaching the full size shows that
  // both batches were handed over completely.
  std::sort(started.begin(), started.end());
  uint64_t reach = 0;
  for (const auto& [from, to] : started)
    if (from <= reach) reach = std::max(reach, to);
  EXPECT_EQ(reach, data.size());
}

TEST(VornStorageTemporaryName, KeepsTheOldExtension) {
  // The suffix is added after the whole name, extension included. A name without an extension gets
  // one more dot: README, a dot and then the suffix make "README..~vorntemp". In all three the
  // result still ends with the suffix, which is how the hooks above find the file.
  EXPECT_EQ(read::temporary_name("a/scene.blend", kSuffix), fs::path("a/scene.blend.~vorntemp"));
  EXPECT_EQ(read::temporary_name("archive.tar.gz", kSuffix), fs::path("archive.tar.gz.~vorntemp"));
  EXPECT_EQ(read::temporary_name("README", kSuffix), fs::path("README..~vorntemp"));
}

}  // namespace

namespace {

// The same content through the local immutable store held in memory.
TEST(VornStorageLocalStore, RoundTripThroughTheLocalStore) {
  using vorn_storage::local::immutable_store::ImmutableStoreOptions;
  using vorn_storage::local::immutable_store::LocalImmutableStore;
  // No path is given, so nothing of this store has to be set up or removed on disk.
  auto opened = run(LocalImmutableStore::create_claimed(std::nullopt, ImmutableStoreOptions{}, false));
  ASSERT_TRUE(opened);
  auto store = store_access::store_access(opened->first);
  test_support::TempDir dir;
  const auto data = random_bytes(3'000'000, 31);
  const Context context = context_of(0x17);
  auto tracker = write_tracker::WriteTracker::make();
  auto address = run(write::write_content({}, Bytes::copy_from(data), store, Partition{}, context, nullptr,
                                          {tracker, nullptr}, std::nullopt));
  ASSERT_TRUE(address) << address.error().to_string();
  // Waits until the work tracked for the write has ended, so the reads after it do not race with
  // it.
  ASSERT_TRUE(run(write_tracker::WriteTracker::await_all(std::move(tracker))));
  auto back = run(read::read({}, std::nullopt, store, Partition{}, *address, nullptr));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->size() == data.size() && std::equal(data.begin(), data.end(), back->begin()));
  const fs::path restored = dir / "restored.bin";
  auto to_file = run(read::read_into_file({}, std::nullopt, store, restored, kSuffix, Partition{}, *address, nullptr));
  ASSERT_TRUE(to_file) << to_file.error().to_string();
  EXPECT_TRUE(read_file(restored) == data);
}

// Packs whose bytes are wrong in place (a region zero-filled or garbled, the
// size kept) under records of one fragment each: the write that
// deduplicates reads nothing, so a record stays wrong until a read hashed
// against its address meets it; after that read, a write of the same record
// stores it again, and every read gives it back. A record no read found
// wrong is shared as before.
TEST(VornStorageLocalStore, ARecordAReadFoundWrongInPlaceIsStoredAgainByTheNextWrite) {
  using vorn_storage::local::immutable_store::ImmutableStoreOptions;
  using vorn_storage::local::immutable_store::LocalImmutableStore;
  struct Case {
    const char* name;
    // Changes the bytes in place and must leave their number alone, so that the size of the pack
    // gives no hint of the damage.
    std::function<void(std::vector<uint8_t>& bytes)> damage;
  };
  const std::vector<Case> cases = {
      {"zero-filled in a region",
       [](std::vector<uint8_t>& b) { std::fill(b.begin() + static_cast<std::ptrdiff_t>(b.size() / 4), b.end(), 0); }},
      {"garbled in place",
       [](std::vector<uint8_t>& b) {
         std::mt19937 rng(7);
         for (auto& byte : b) byte = static_cast<uint8_t>(rng());
       }},
  };
  ImmutableStoreOptions options;
  // An hour is far longer than the test runs, which leaves the explicit flush below to bring the
  // records to disk before the store is opened again.
  options.flush_delay_secs = 3600;
  options.retain = true;
  read::ReadOptions checked;
  // Makes a read hash the local bytes against the address. This is the read that finds the damage;
  // the final loop also reads with the default options.
  checked.verify_local = true;
  const auto write_record = [](const store_access::SharedStore& store, const std::vector<uint8_t>& record) {
    return run(write::write_content({}, Bytes::copy_from(record), store, Partition{}, Context::zero(), nullptr,
                                    {nullptr, nullptr}, std::nullopt));
  };
  // A failed read gives false here and is not dereferenced, so callers that must tell an error
  // from wrong bytes look at the result themselves.
  const auto reads_as = [](const auto& got, const std::vector<uint8_t>& record) {
    return got && got->size() == record.size() && std::equal(record.begin(), record.end(), got->begin());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    std::vector<std::vector<uint8_t>> records;
    // The seeds 50 to 61 give twelve different records, which spread over several pack directories
    // by the first byte of their hash.
    for (uint32_t i = 0; i < 12; ++i) records.push_back(random_bytes(3'000, 50 + i));
    std::vector<Address> addresses;
    {
      // The store lives only in this block. The packs are damaged while it is closed, and the
      // store opened afterwards has to take its records from disk.
      auto opened = run(LocalImmutableStore::create_claimed(dir.path(), options, false));
      ASSERT_TRUE(opened) << opened.error().to_string();
      auto store = store_access::store_access(opened->first);
      for (const auto& record : records) addresses.push_back(write_record(store, record).value());
      ASSERT_TRUE(run(opened->first->flush(opened->first, true)));
    }
    // Every pack but the first record's.
    const auto kept_group = fmt::format("{:02x}", addresses[0].hash.bytes[0]);
    std::size_t damaged = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file() && e.path().parent_path().filename() == "pack" &&
          e.path().parent_path().parent_path().filename() != kept_group) {
        std::vector<uint8_t> bytes = read_file(e.path());
        c.damage(bytes);
        std::ofstream(e.path(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ++damaged;
      }
    // Makes sure that the loop found packs to damage. If the layout on disk changed and nothing
    // matched, the rest would pass without testing anything.
    ASSERT_GT(damaged, 4u);
    auto opened = run(LocalImmutableStore::create_claimed(dir.path(), options, false));
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto store = store_access::store_access(opened->first);
    std::size_t wrong = 0;
    // The order of the two steps matters: the write comes before the read has met the damage and
    // so is shared with the stored copy, and the checked read then finds it wrong. Records in the
    // spared group read well and are not counted.
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Deduplicated against the damaged copy, the write reads nothing.
      ASSERT_TRUE(write_record(store, records[i]));
      auto got = run(read::read(checked, std::nullopt, store, Partition{}, addresses[i], nullptr));
      if (!reads_as(got, records[i])) {
        // A damaged record may make the checked read fail, but it must not hand over bytes that
        // differ.
        EXPECT_FALSE(got) << "a checked read gave other bytes";
        ++wrong;
      }
    }
    EXPECT_GT(wrong, 4u);
    for (std::size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(i);
      // For the records found wrong this write stores the bytes again under the same address; the
      // intact ones are shared as before. The loop does not tell them apart, because both must end
      // up readable.
      auto again = write_record(store, records[i]);
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(*again, addresses[i]);
      // Reading without the check as well shows that the good copy is what the store now serves,
      // and not just that a checked read finds its way around the bad one.
      for (const read::ReadOptions& how : {read::ReadOptions{}, checked}) {
        auto back = run(read::read(how, std::nullopt, store, Partition{}, addresses[i], nullptr));
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_TRUE(reads_as(back, records[i]));
      }
    }
  }
}

}  // namespace
