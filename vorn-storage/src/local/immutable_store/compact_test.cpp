// Compaction of the local immutable store: dead bytes reclaimed with every
// live payload kept byte for byte, the resumable steps, readers and writers
// going on meanwhile, and a process killed at each step of a group
// compaction or of an obliteration. The killed process is this test program,
// run again with one disabled test selected and its orders in the environment.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "platform/async/join_set.h"
#include "tests/support/env_override.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-storage/src/local/immutable_store/compact_hooks.h"
#include "vorn-storage/src/local/immutable_store/store_test_support.h"
#include "vorn-storage/src/maintenance.h"
#include "vorn-storage/src/maintenance_test_support.h"

namespace vorn_storage::local::immutable_store {
namespace {

using namespace vorn_storage::local::immutable_store::testing;

// Most tests start from one store on disk whose contents all lie in a single group, with 30
// payloads dead and 10 live. They reopen it, compact it and judge the result by the size of that
// group's pack files and by which contents still read back. The crash tests start this same binary
// as a child, whose hook kills it at a named step, and then the parent reopens what the child left
// behind. Both processes build the same list of contents, so an index means the same payload in
// each.
constexpr uint32_t kGroup = 5;
constexpr size_t kPayload = 4096;
constexpr size_t kContents = 40;
constexpr uint64_t kCapacityForTen = 3658;  // level 1, 70 %: 10 entries per bucket

using vorn_storage::maintenance::testing::RecordingSink;

// Size eviction (copies only) finds nothing to drop: the contents are no copies.
ImmutableStoreOptions compacting_options(uint64_t step_groups = 256) {
  // The default of 256 covers every group, so one call to compact finishes; the resume tests pass
  // a smaller step to stop partway.
  ImmutableStoreOptions o = quiet_options();
  o.compaction_step_groups = step_groups;
  return o;
}

// The same contents in every process: kContents of group kGroup.
std::vector<Content> group_contents() {
  // The seed starts at 1 on every call and is carried through the loop, so indexes stay comparable
  // between calls and processes. Changing the seed, group or payload size changes the list for
  // parent and child together.
  std::vector<Content> out;
  uint32_t seed = 1;
  for (size_t i = 0; i < kContents; ++i) out.push_back(content_in_group(kGroup, seed, kPayload));
  return out;
}

// Puts every content at its own time (oldest first), evicts the 30 oldest
// (their bytes are dead from now on) and flushes. The survivors are the last 10.
void build_store_with_dead_bytes(const std::filesystem::path& root) {
  TestClock clock(1000);
  ImmutableStoreOptions o = compacting_options();
  // The contents are no copies, so with the setting left on, the eviction below would drop nothing
  // and no bytes would be dead.
  o.evict_copies_only = false;
  auto store = open_store(root, o);
  const auto contents = group_contents();
  for (size_t i = 0; i < contents.size(); ++i) {
    // Times run from 1000 to 1039, one per content. Eviction takes the oldest, so indexes 0 to 29
    // go and 30 to 39 stay; the tests rely on that split at 30.
    clock.set(1000 + i);
    ASSERT_TRUE(put(store, contents[i]));
  }
  ASSERT_EQ(run(store->evict(store, kCapacityForTen, true, nullptr)).value(), 30u);
  // The tests open the directory again with a new store, so the entries and evictions have to be
  // on disk before this one goes away.
  ASSERT_TRUE(run(store->flush(store, true)));
}

// Adds up the file sizes in the group's own pack directory, here index/05/pack, so it measures
// disk use and not what the index believes. Before a compaction that is 40 * 4096 = 163840 bytes,
// dead ones included; afterwards 10 * 4096 = 40960.
uint64_t pack_bytes(const std::filesystem::path& root) {
  uint64_t total = 0;
  const auto dir = root / "immutable" / "index" / fmt::format("{:02x}", kGroup) / "pack";
  for (const auto& f : std::filesystem::directory_iterator(dir)) total += std::filesystem::file_size(f.path());
  return total;
}

// Every survivor is read back byte for byte; every evicted content is gone.
void expect_contents(const std::shared_ptr<LocalImmutableStore>& store) {
  // The eviction in build_store_with_dead_bytes fixes the boundary at 30. Checking the missing
  // ones too catches a compaction that brings an evicted entry back.
  const auto contents = group_contents();
  for (size_t i = 0; i < contents.size(); ++i)
    EXPECT_EQ(get(store, contents[i]), i < 30 ? "missing" : "found") << "content " << i;
}

TEST(Compaction, DeadBytesAreReclaimedAndLivePayloadsKept) {
  test_support::TempDir dir;
  build_store_with_dead_bytes(dir.path());
  EXPECT_EQ(pack_bytes(dir.path()), kContents * kPayload);
  auto store = open_store(dir.path(), compacting_options());
  auto sink = std::make_shared<RecordingSink>();
  // A maximum of 1 byte puts any filled store over its limit, so the compaction runs; the empty
  // resume point makes it begin at the first group.
  auto step = run(store->compact(store, 1, std::nullopt, false, sink));
  ASSERT_TRUE(step) << step.error().to_string();
  // An empty optional inside a successful result means no groups are left. A number would be the
  // group at which the next step begins.
  EXPECT_EQ(*step, std::nullopt) << "one step of all 256 groups finishes the compaction";
  EXPECT_EQ(pack_bytes(dir.path()), 10 * kPayload);
  expect_contents(store);
  using E = std::vector<std::pair<std::string, uint64_t>>;
  // The sink must see begin, progress and end in this order, with 30 * 4096 = 122880 bytes
  // reported both as progress and as the final total.
  EXPECT_EQ(sink->events(),
            (E{{"compaction_begin", 1}, {"compaction_progress", 30 * kPayload}, {"compaction_end", 30 * kPayload}}));
  // The resume file exists only between steps. One left over after the last step would make a
  // later process resume a compaction that is already done.
  EXPECT_FALSE(std::filesystem::exists(dir / "immutable" / "compact"));
  // A second store has to read the index from disk, which shows that the repointed entries were
  // written and not just held in memory.
  expect_contents(open_store(dir.path(), compacting_options()));
}

TEST(Compaction, AStoreBelowItsMaximumIsLeftAlone) {
  test_support::TempDir dir;
  build_store_with_dead_bytes(dir.path());
  auto store = open_store(dir.path(), compacting_options());
  LogRecorder log;
  // Dead bytes count towards the size: it is all 163840 pack bytes, not the 40960 live ones. A
  // maximum of 163841 therefore skips and 163840 compacts.
  const uint64_t size = kContents * kPayload;
  EXPECT_EQ(run(store->compact(store, size + 1, std::nullopt, false, nullptr)).value(), std::nullopt);
  EXPECT_EQ(
      log.count(fmt::format("Packstore compactor skipping, current size {} is below threshold {}", size, size + 1)),
      1u);
  EXPECT_EQ(pack_bytes(dir.path()), size);
  // At exactly the maximum it compacts.
  EXPECT_EQ(run(store->compact(store, size, std::nullopt, false, nullptr)).value(), std::nullopt);
  EXPECT_EQ(pack_bytes(dir.path()), 10 * kPayload);
}

// A compaction meets all 256 groups, most with nothing to do: what they
// evicted and why they were left alone is one line of the compaction's, with
// the counts, never a line per group.
TEST(Compaction, TheGroupsLeftAloneAreCountedInOneLine) {
  // Group 5 has 30 of its 40 payloads dead, 75 % and so above the 10 % limit, and is the one group
  // worked on. The other 255 must appear in exactly one of the two left-alone counts, and which
  // one depends on the maximum.
  const uint64_t size = kContents * kPayload;
  const std::string dead = std::to_string(30 * kPayload);
  const struct {
    const char* name;
    bool evict_everything;
    // A std::function lets lambdas with and without a capture share one field. Each gets the
    // opened store and runs its own kind of compaction.
    std::function<void(const std::shared_ptr<LocalImmutableStore>&)> compaction;
    std::string line;
    uint64_t pack_bytes_after;
  } cases[] = {
      {"a step over every group", false,
       [](const auto& store) { ASSERT_TRUE(run(store->compact(store, 1, std::nullopt, false, nullptr))); },
       "Packstore compactor step from group 0 over 256 groups: evicted 0 fragments, 0 bytes from 0 groups; left alone "
       "0 groups below their target size and 255 with under 10% of their pack bytes unreferenced",
       10 * kPayload},
      {"a step at the store's maximum, where empty groups are below their target", false,
       [size](const auto& store) { ASSERT_TRUE(run(store->compact(store, size, std::nullopt, false, nullptr))); },
       "Packstore compactor step from group 0 over 256 groups: evicted 0 fragments, 0 bytes from 0 groups; left alone "
       "255 groups below their target size and 0 with under 10% of their pack bytes unreferenced",
       10 * kPayload},
      {"a step that also evicts what is not a copy", true,
       [](const auto& store) { ASSERT_TRUE(run(store->compact(store, 1, std::nullopt, false, nullptr))); },
       "Packstore compactor step from group 0 over 256 groups: evicted 10 fragments, " + std::to_string(10 * kPayload) +
           " bytes from 1 groups; left alone 0 groups below their target size and 255 with under 10% of their pack "
           "bytes unreferenced",
       0},
      {"the compaction after an obliteration", false,
       [](const auto& store) { ASSERT_TRUE(run(store->compact_freed(store))); },
       "Packstore compactor freed " + dead +
           " bytes after obliteration; left alone 255 groups with under 10% of their pack bytes unreferenced",
       10 * kPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    build_store_with_dead_bytes(dir.path());
    ImmutableStoreOptions options = compacting_options();
    // With copies only, eviction finds nothing and 10 payloads remain. The case that turns it off
    // also loses the 10 survivors, 40960 bytes, which leaves the pack directory with no bytes.
    options.evict_copies_only = !c.evict_everything;
    auto store = open_store(dir.path(), options);
    LogRecorder log;
    // A failed ASSERT inside the lambda returns from the lambda alone. The wrapper passes the
    // failure on and ends the test here, before the checks below run on a compaction that did not
    // happen.
    ASSERT_NO_FATAL_FAILURE(c.compaction(store));
    EXPECT_EQ(pack_bytes(dir.path()), c.pack_bytes_after);
    EXPECT_EQ(log.count(c.line), 1u);
    std::vector<std::string> compactor;
    for (const auto& line : log.lines())
      if (line.starts_with("Packstore compactor")) compactor.push_back(line);
    // The bound leaves room for a few summary lines but is far below 255, so a line for every idle
    // group would break it. The two counts below also rule out the per-group wordings themselves.
    EXPECT_LE(compactor.size(), 8u) << "a line per group: " << compactor.size() << " lines";
    EXPECT_EQ(log.count("skipping group"), 0u);
    EXPECT_EQ(log.count("for group"), 0u);
  }
}

TEST(Compaction, StepsResumeWhereThePreviousStepEnded) {
  test_support::TempDir dir;
  build_store_with_dead_bytes(dir.path());
  auto store = open_store(dir.path(), compacting_options(100));
  const auto resume_file = dir / "immutable" / "compact";
  auto first = run(store->compact(store, 1, std::nullopt, false, nullptr));
  ASSERT_TRUE(first);
  // With 100 groups per step the steps cover 0 to 99, 100 to 199 and 200 to 255. They return 100,
  // then 200, then nothing.
  EXPECT_EQ(*first, 100u);
  EXPECT_EQ(run(store->compact_resume_at(store)), 100u);
  EXPECT_EQ(pack_bytes(dir.path()), 10 * kPayload) << "group 5 was in the first step";
  // A new process resumes from the file, without measuring.
  auto again = open_store(dir.path(), compacting_options(100));
  auto resume = run(again->compact_resume_at(again));
  ASSERT_EQ(resume, 100u);
  // The store is far below this huge maximum, so a fresh compaction would be skipped and return
  // nothing. Getting 200 shows that a resumed step goes on without comparing the size again.
  EXPECT_EQ(run(again->compact(again, UINT64_MAX / 100, resume, false, nullptr)).value(), 200u);
  EXPECT_EQ(run(again->compact(again, UINT64_MAX / 100, 200u, false, nullptr)).value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(resume_file));
  // A resume point past the last group is a fresh start.
  EXPECT_EQ(run(again->compact(again, UINT64_MAX / 100, 300u, false, nullptr)).value(), std::nullopt);
}

TEST(Compaction, ZeroGroupsPerStepCompactsOneGroupPerStep) {
  test_support::TempDir dir;
  auto store = open_store(dir.path(), compacting_options(0));
  // A step of zero groups would never advance, so it counts as one: starting at group 0 returns 1,
  // and starting at 255, the last group, returns nothing. The maximum of 0 still lets the empty
  // store through, since a size equal to the maximum compacts.
  EXPECT_EQ(run(store->compact(store, 0, std::nullopt, false, nullptr)).value(), 1u);
  EXPECT_EQ(run(store->compact(store, 0, 255u, false, nullptr)).value(), std::nullopt);
}

TEST(Compaction, AStoppedStoreDoesNotCompact) {
  test_support::TempDir dir;
  build_store_with_dead_bytes(dir.path());
  auto store = open_store(dir.path(), compacting_options());
  run(store->stop_gc(store, true));
  // A stopped store gives the same successful empty result as a finished compaction. Only the
  // unchanged pack size below tells the two apart.
  EXPECT_EQ(run(store->compact(store, 1, std::nullopt, false, nullptr)).value(), std::nullopt);
  EXPECT_EQ(pack_bytes(dir.path()), kContents * kPayload);
}

TEST(Compaction, AGroupWithACorruptBucketSetAsideIsLeftAlone) {
  test_support::TempDir dir;
  build_store_with_dead_bytes(dir.path());
  auto store = open_store(dir.path(), compacting_options());
  // The flag is set by hand, with no damaged file on disk, to show that it alone holds the
  // compaction back. The group keeps all 163840 bytes although most of them are dead.
  store->group(kGroup).corrupt_bucket_set_aside.store(true);
  EXPECT_EQ(run(store->compact(store, 1, std::nullopt, false, nullptr)).value(), std::nullopt);
  EXPECT_EQ(pack_bytes(dir.path()), kContents * kPayload);
}

// The bucket files of group kGroup: index_<bb> names and their bytes.
std::map<std::string, std::string> bucket_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  const auto dir = root / "immutable" / "index" / fmt::format("{:02x}", kGroup);
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    const std::string name = f.path().filename().string();
    // Eight characters are index_ plus two digits. This leaves out the pack directory and files
    // already renamed with .corrupt, so the map holds just the bucket files in use.
    if (name.size() != 8 || !name.starts_with("index_")) continue;
    std::ifstream in(f.path(), std::ios::binary);
    out[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST(Compaction, ACorruptBucketSetAsideKeepsItsPayloadsAcrossARestart) {
  test_support::TempDir dir;
  build_store_with_dead_bytes(dir.path());
  const auto group_dir = dir / "immutable" / "index" / fmt::format("{:02x}", kGroup);
  const auto good = bucket_files(dir.path());
  ASSERT_FALSE(good.empty());
  // Every bucket file of the group is overwritten, so no live content can be found through the
  // index while the pack files stay untouched. The good bytes are kept in memory for the repair at
  // the end.
  for (const auto& [name, bytes] : good) std::ofstream(group_dir / name, std::ios::binary) << "garbage";
  {
    vorn_base::testing::LogCapture logs;
    auto store = open_store(dir.path(), compacting_options());
    const auto contents = group_contents();
    for (size_t i = 30; i < contents.size(); ++i) EXPECT_NE(get(store, contents[i]), "found") << "content " << i;
    // A damaged file is renamed and not deleted, which keeps it for repair and leaves a mark on
    // disk that the next process can find.
    for (const auto& [name, bytes] : good) EXPECT_TRUE(std::filesystem::exists(group_dir / (name + ".corrupt")));
    size_t said = 0;
    for (const auto& r : logs.records()) {
      if (r.message.find("is set aside as corrupt") == std::string::npos) continue;
      // Ten reads go to the damaged buckets, and several may hit the same one. The count must
      // still equal the number of files, because a file is reported when it is set aside and not
      // on each read.
      ++said;
      EXPECT_EQ(r.level, vorn_base::log::Level::Error);
      EXPECT_EQ(r.target, "vorn_storage::local::immutable_store");
      EXPECT_TRUE(r.message.starts_with("[vorn] bucket index_")) << r.message;
      EXPECT_TRUE(r.message.ends_with(" of " + group_dir.string() +
                                      " is set aside as corrupt; its entries are unavailable until it is repaired"))
          << r.message;
    }
    EXPECT_EQ(said, good.size()) << "once per file, however often it is read";
  }
  // A new process finds the set-aside files on disk: a forced compaction
  // leaves the group's pack files alone, dead bytes and all.
  {
    LogRecorder log;
    auto store = open_store(dir.path(), compacting_options());
    // Nothing has been read yet, so the flag comes from opening the store and finding the .corrupt
    // files. Without it the compaction would treat payloads whose entries are unavailable as dead
    // and cut live data.
    EXPECT_TRUE(store->group(kGroup).corrupt_bucket_set_aside.load());
    EXPECT_EQ(run(store->compact(store, 1, std::nullopt, false, nullptr)).value(), std::nullopt);
    EXPECT_EQ(
        log.count_at(
            vorn_base::log::Level::Error,
            fmt::format("Packstore compactor skipping group {}, a corrupt bucket file of it was set aside", kGroup)),
        1u);
  }
  EXPECT_EQ(pack_bytes(dir.path()), kContents * kPayload);
  // Repaired and put back, every live payload reads as written, and the
  // group is compacted again.
  for (const auto& [name, bytes] : good) {
    // The .corrupt file has to go as well as the good one come back: its presence is what marks
    // the group at the next open.
    std::filesystem::remove(group_dir / (name + ".corrupt"));
    std::ofstream(group_dir / name, std::ios::binary) << bytes;
  }
  auto repaired = open_store(dir.path(), compacting_options());
  EXPECT_FALSE(repaired->group(kGroup).corrupt_bucket_set_aside.load());
  expect_contents(repaired);
  EXPECT_EQ(run(repaired->compact(repaired, 1, std::nullopt, false, nullptr)).value(), std::nullopt);
  EXPECT_EQ(pack_bytes(dir.path()), 10 * kPayload);
  expect_contents(repaired);
}

TEST(Compaction, ReadersAndWritersGoOnAndReadWhatWasWritten) {
  test_support::TempDir dir;
  build_store_with_dead_bytes(dir.path());
  auto store = open_store(dir.path(), compacting_options());
  const auto contents = group_contents();
  std::vector<Content> fresh;
  // The seed is far from the 1 used by group_contents, so the fresh contents differ from those
  // already in the store, yet they fall into the group being compacted.
  uint32_t seed = 50000000;
  for (int i = 0; i < 24; ++i) fresh.push_back(content_in_group(kGroup, seed, kPayload));

  // The coroutines take the store and contents as parameters by value, because parameters are
  // copied into the coroutine frame. Captures would stay in the lambda object and have to outlive
  // every suspension.
  auto reader = [](std::shared_ptr<LocalImmutableStore> store,
                   std::vector<Content> live) -> boost::asio::awaitable<int> {
    int wrong = 0;
    for (int round = 0; round < 20; ++round) {
      for (const Content& c : live) {
        auto op = store->get(store, Partition{}, c.address);
        auto got = co_await std::move(op);
        // A failed read, a missing payload and different bytes each count as wrong, so a read that
        // follows an entry while its payload is moved cannot pass unnoticed. Each reader makes 20
        // * 10 = 200 reads.
        if (!got || !got->payload ||
            std::vector<uint8_t>(got->payload->span().begin(), got->payload->span().end()) != c.bytes)
          ++wrong;
      }
    }
    co_return wrong;
  };
  auto writer = [](std::shared_ptr<LocalImmutableStore> store,
                   std::vector<Content> mine) -> boost::asio::awaitable<int> {
    int wrong = 0;
    for (const Content& c : mine) {
      auto op = store->put(store, Partition{}, c.address, c.header, Bytes::copy_from(c.bytes), false);
      auto put = co_await std::move(op);
      if (!put) ++wrong;
      // Reading back straight after the put checks that a new entry is visible at once, even if
      // the compaction is rewriting the same group's buckets.
      auto read_op = store->get(store, Partition{}, c.address);
      auto got = co_await std::move(read_op);
      if (!got || !got->payload ||
          std::vector<uint8_t>(got->payload->span().begin(), got->payload->span().end()) != c.bytes)
        ++wrong;
    }
    co_return wrong;
  };
  auto compactor = [](std::shared_ptr<LocalImmutableStore> store) -> boost::asio::awaitable<int> {
    auto op = store->compact(store, 1, std::nullopt, false, nullptr);
    auto step = co_await std::move(op);
    // Success is 0, as for the readers and writers, so the results of all five tasks can be added
    // up and compared with zero.
    co_return step ? 0 : 1;
  };
  const std::vector<Content> live(contents.begin() + 30, contents.end());
  auto body = [&]() -> boost::asio::awaitable<int> {
    platform::async::JoinSet<int> tasks;
    const auto handle = vorn_base::runtime::runtime();
    tasks.spawn(handle, reader(store, live));
    tasks.spawn(handle, reader(store, live));
    tasks.spawn(handle, writer(store, std::vector<Content>(fresh.begin(), fresh.begin() + 12)));
    tasks.spawn(handle, compactor(store));
    tasks.spawn(handle, writer(store, std::vector<Content>(fresh.begin() + 12, fresh.end())));
    auto waiting = total_of(tasks);
    co_return co_await std::move(waiting);
  };
  EXPECT_EQ(run(body()), 0);
  for (const Content& c : live) EXPECT_EQ(get(store, c), "found");
  for (const Content& c : fresh) EXPECT_EQ(get(store, c), "found");
  // The fresh entries must reach the disk before the second store opens, as it sees only what is
  // there.
  ASSERT_TRUE(run(store->flush(store, true)));
  auto again = open_store(dir.path(), compacting_options());
  for (const Content& c : live) EXPECT_EQ(get(again, c), "found");
  for (const Content& c : fresh) EXPECT_EQ(get(again, c), "found");
}

// --- killed in the middle ------------------------------------------------------------------------

void tell_parent(const std::string& line) {
  // The line goes out in a single write to the descriptor, past the stdio buffers. It is sent only
  // when the run gets past its kill point, and then shows up in the parent's failure message.
  std::string out = line + "\n";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

// The names here must match those in the two crash tests. The child looks them up with at(), which
// throws on an unknown name, so a misspelt point fails and does not run on without a kill.
const std::map<std::string, CompactionPoint>& points() {
  static const std::map<std::string, CompactionPoint> all = {
      {"copied", CompactionPoint::Copied},
      {"copies-synced", CompactionPoint::CopiesSynced},
      {"repointed", CompactionPoint::BucketsRepointed},
      {"before-truncate", CompactionPoint::BeforeTruncate},
      {"tombstone-written", CompactionPoint::TombstoneWritten},
      {"payload-zeroed", CompactionPoint::PayloadZeroed},
  };
  return all;
}

// VORN_COMPACT_CHILD: "compact <point>" or "obliterate <point>".
TEST(CompactionChild, DISABLED_Run) {
  const char* order = std::getenv("VORN_COMPACT_CHILD");
  const char* root = std::getenv("VORN_COMPACT_ROOT");
  ASSERT_TRUE(order && root);
  const std::string o = order;
  const std::string verb = o.substr(0, o.find(' '));
  const CompactionPoint point = points().at(o.substr(o.find(' ') + 1));
  // The hook is in place before the store opens, so no step can pass unseen. It ignores the group
  // and pack file and fires on the first arrival at the point. SIGKILL cannot be caught: no
  // destructor or final flush runs, though data already written to the kernel survives.
  set_compaction_hook([point](CompactionPoint at, uint32_t, uint32_t) {
    if (at == point) ::kill(::getpid(), SIGKILL);
  });
  auto store = open_store(std::filesystem::path(root), compacting_options());
  if (verb == "compact") {
    auto step = run(store->compact(store, 1, std::nullopt, false, nullptr));
    tell_parent(step ? "done" : "failed " + step.error().to_string());
    return;
  }
  // The last content is one of the ten survivors, so it still has an entry and a payload to
  // obliterate. The parent checks this same index afterwards.
  const Content c = group_contents().back();
  auto gone = run(store->obliterate(store, Partition{}, c.address, nullptr));
  tell_parent(gone ? "done" : "failed " + gone.error().to_string());
}

// Every order it is given ends it with SIGKILL at the point named.
test_support::ProcessResult child(const std::filesystem::path& root, const std::string& order) {
  // The order travels in the environment, which the child inherits. The disabled test needs both
  // the filter and the flag to run, and a normal run of the program skips it.
  test_support::EnvOverride env;
  env.set("VORN_COMPACT_CHILD", order).set("VORN_COMPACT_ROOT", root.string());
  return test_support::run_process({"/proc/self/exe", "--gtest_filter=CompactionChild.DISABLED_Run",
                                    "--gtest_also_run_disabled_tests", "--gtest_brief=1"},
                                   {.expect = test_support::ChildEnd::killed_by(SIGKILL)});
}

TEST(CompactionCrash, AKilledCompactionLosesNoLivePayload) {
  for (const char* point : {"copied", "copies-synced", "repointed", "before-truncate"}) {
    SCOPED_TRACE(point);
    // Each point gets a newly built store, because the killed child leaves its directory halfway
    // through the work.
    test_support::TempDir dir;
    build_store_with_dead_bytes(dir.path());
    auto killed = child(dir.path(), std::string("compact ") + point);
    EXPECT_EQ(killed.term_signal, SIGKILL) << killed.out << killed.err;
    {
      auto store = open_store(dir.path(), compacting_options());
      expect_contents(store);
      // A later compaction finishes the work from the index as it is now.
      auto step = run(store->compact(store, 1, std::nullopt, false, nullptr));
      ASSERT_TRUE(step) << step.error().to_string();
      expect_contents(store);
      // The size must be exactly 40960 bytes for every kill point. Copies left behind by the
      // killed run would make it larger, so this checks that they are reclaimed along with the old
      // dead bytes.
      EXPECT_EQ(pack_bytes(dir.path()), 10 * kPayload);
    }
    expect_contents(open_store(dir.path(), compacting_options()));
  }
}

TEST(CompactionCrash, AKilledObliterationNeverServesTheContentAgain) {
  for (const char* point : {"tombstone-written", "payload-zeroed"}) {
    SCOPED_TRACE(point);
    test_support::TempDir dir;
    build_store_with_dead_bytes(dir.path());
    auto killed = child(dir.path(), std::string("obliterate ") + point);
    EXPECT_EQ(killed.term_signal, SIGKILL) << killed.out << killed.err;
    auto store = open_store(dir.path(), compacting_options());
    const auto contents = group_contents();
    // At the first point the payload's bytes are still intact, and the written tombstone alone
    // must keep the content from being served.
    EXPECT_EQ(get(store, contents.back()), "missing");
    // The bound i + 1 stops before the obliterated last content, so indexes 30 to 38 are checked:
    // the nine other survivors must be unharmed.
    for (size_t i = 30; i + 1 < contents.size(); ++i) EXPECT_EQ(get(store, contents[i]), "found") << i;
  }
}

}  // namespace
}  // namespace vorn_storage::local::immutable_store
